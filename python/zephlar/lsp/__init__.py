"""``zephlar lsp``: a language server for alpha files (stdio).

Needs the extra ``zephlar[lsp]`` (pygls and lsprotocol); ``server.py`` has
the protocol side, ``document.py`` what is known of one document.
"""
