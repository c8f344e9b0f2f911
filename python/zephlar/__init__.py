"""zephlar: an exact, fast parser and static checker for alphas."""
