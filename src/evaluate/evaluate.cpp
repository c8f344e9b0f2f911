/*
 * Evaluates alphas on a panel through one shared plan. Each added text is parsed, brought to its
 * level-2 normal form and handed to a Planner, which returns a root node, and the nodes reachable
 * from that root are recorded for the alpha. Running the alphas in the order added, the plan
 * counts per node how many pending alphas still read it, computes only needed nodes that are not
 * kept, and frees each buffer when no pending alpha reads it. Kept bytes are held under a limit by
 * dropping the result whose next reader is furthest off. Parse and plan errors are stored per
 * entry, placed in the text where possible, and returned on that entry's turn.
 */
#include "evaluate/evaluate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "analysis/source_map.h"
#include "evaluate/plan.h"
#include "parser/parser.h"
#include "language/error.h"

namespace zephlar::evaluate {

namespace {

// A result's storage: aligned to, and on Linux advised into, huge pages, since a panel-sized
// buffer written once in 4 KiB pages spends more time in page faults than in its kernel.
std::shared_ptr<double[]> allocate(std::size_t cells) {
    // 2 << 20 is 2 MiB; buffers of at least that size take the aligned path.
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    // The max keeps a zero-cell panel from asking for zero bytes: it still gets one double's
    // worth.
    const std::size_t bytes = std::max<std::size_t>(cells * sizeof(double), sizeof(double));
    // Small results use an ordinary shared array whose contents start uninitialised, so the kernel
    // that fills it must write every cell.
    if (bytes < HUGE_PAGE) return std::make_shared_for_overwrite<double[]>(cells);
    // aligned_alloc wants a size that is a multiple of the alignment. For example, 300000 cells
    // are 2400000 bytes, which round up to 4194304, two huge pages.
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* memory = std::aligned_alloc(HUGE_PAGE, rounded);
    if (memory == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(memory, rounded, MADV_HUGEPAGE);
#endif
    // Memory from aligned_alloc is released with std::free, so the shared pointer carries that
    // deleter instead of delete[].
    return std::shared_ptr<double[]>(static_cast<double*>(memory), [](double* p) { std::free(p); });
}

}  // namespace

Values::Values(std::size_t cells) : data_(allocate(cells)), cells_(cells) {}

namespace {

// Places an error about the data field `name` where `text` first reads it as a field: in the
// first statement not preceded by an assignment to that name.
void place(EvalError& error, const Alpha& alpha, std::string_view text, std::string_view name) {
    // Without a source map the error keeps line and column 0, which the header defines as having
    // no place.
    const auto map = analysis::SourceMap::build(alpha, text);
    if (!map) return;
    const Tree& tree = alpha.tree();
    std::vector<NodeId> statements;
    // The statements in text order: each assignment's value, then the signal. Statement s > 0
    // comes right after assignment s - 1.
    for (const Alpha::Assignment& a : alpha.assignments()) statements.push_back(a.value);
    statements.push_back(alpha.signal().id());
    for (std::size_t s = 0; s < statements.size(); ++s) {
        // Once the name is assigned, every later statement reads the variable rather than the
        // field, so the search stops there.
        if (s > 0 && alpha.assignments()[s - 1].variable == name) return;  // bound from here on
        const NodeId root = statements[s];
        // A statement's subtree occupies the ids that end at its root. A root of 9 with
        // subtree_size 4 covers ids 6 to 9.
        for (NodeId id = root + 1 - tree[root].subtree_size(); id <= root; ++id) {
            const Expr e = tree[id];
            if ((e.kind() == ExprKind::Variable || e.kind() == ExprKind::Placeholder) && e.name() == name) {
                const analysis::Span span = map->node(id);
                const peg::LineColumn start = peg::line_column(text, span.start);
                const peg::LineColumn end = peg::line_column(text, span.end);
                error.line = static_cast<std::uint32_t>(start.line);
                error.column = static_cast<std::uint32_t>(start.column);
                error.end_line = static_cast<std::uint32_t>(end.line);
                error.end_column = static_cast<std::uint32_t>(end.column);
                // The position is also put at the front of the message, as line:column: before the
                // original text.
                error.message = std::to_string(start.line) + ":" + std::to_string(start.column) + ": " + error.message;
                return;
            }
        }
    }
}

}  // namespace

// Holds every added alpha together with the run-time state shared across them. `next` is the index
// of the next entry to evaluate.
struct Batch::Plan {
    struct Entry {
        std::uint32_t root = 0;
        std::optional<EvalError> error;
        std::vector<std::uint32_t> nodes;  // every node the alpha reads, ascending (a topological order)
    };

    const Panel& panel;
    Options options;
    std::size_t memory_limit;
    Planner planner;
    std::vector<Entry> entries;
    std::size_t next = 0;

    // Per node, at run time.
    std::vector<Values> values;
    std::vector<std::uint32_t> future;            // alphas not yet evaluated that read the node
    std::vector<std::vector<std::uint32_t>> uses;  // the alphas that read it, ascending
    // The sum of bytes() over the buffers in `values`, which evict compares against memory_limit.
    std::size_t kept_bytes = 0;
    std::size_t computed = 0, reused = 0;
    std::vector<Values> spare;  // buffers of dropped results no one else holds, for the next ones

    Plan(const Panel& p, Options o, std::size_t limit)
        : panel(p), options(o), memory_limit(limit), planner(p, options.placeholders) {}

    void add(const Alpha& alpha, std::string_view text) {
        Entry entry;
        // The planner sees the reparsed normal form, so two spellings that normalise alike produce
        // the same nodes and are shared.
        const NormalForm form = normalize(alpha, 2);
        const auto canonical = parse(form.text);
        // The normal form of an accepted alpha is accepted: a fault here is ours, not the text's.
        if (!canonical) throw std::logic_error("internal error: the normal form of an alpha does not parse: " + form.text);
        if (auto root = planner.add(*canonical); !root) {
            entry.error = EvalError{std::move(root.error().message), 0, 0, 0, 0};
            // Only errors that name a field are placed. The others keep line and column 0.
            if (!root.error().name.empty()) place(*entry.error, alpha, text, root.error().name);
        } else {
            entry.root = *root;
            collect(entry);
        }
        entries.push_back(std::move(entry));
    }

    // The nodes an alpha reads, found from its root without recursion.
    void collect(Entry& entry) {
        const auto& nodes = planner.nodes();
        // The seen flags stop a node shared by several inputs from being listed or followed twice.
        std::vector<std::uint8_t> seen(nodes.size(), 0);
        std::vector<std::uint32_t> stack{entry.root};
        seen[entry.root] = 1;
        while (!stack.empty()) {
            const std::uint32_t n = stack.back();
            stack.pop_back();
            entry.nodes.push_back(n);
            for (std::uint32_t input : nodes[n].inputs) {
                if (!seen[input]) {
                    seen[input] = 1;
                    stack.push_back(input);
                }
            }
        }
        std::sort(entry.nodes.begin(), entry.nodes.end());
    }

    void prepare_run_state() {
        const std::size_t count = planner.nodes().size();
        // The tables are rebuilt only when the planner's node count has changed. Counting starts
        // at `next`, so alphas already evaluated no longer hold their nodes.
        if (values.size() == count) return;
        values.resize(count);
        future.assign(count, 0);
        uses.assign(count, {});
        for (std::size_t a = next; a < entries.size(); ++a) {
            for (std::uint32_t n : entries[a].nodes) {
                ++future[n];
                uses[n].push_back(static_cast<std::uint32_t>(a));
            }
        }
    }

    // A node that is not stored is read in place and counts as ready. A stored one is ready only
    // while its buffer is kept.
    bool ready(std::uint32_t n) const { return !planner.nodes()[n].stored() || values[n].data() != nullptr; }

    void release(std::uint32_t n) {
        if (values[n].data() == nullptr) return;
        kept_bytes -= values[n].bytes();
        // A buffer is recycled only if nothing else holds it, for example a result already handed
        // to the caller. At most four are pooled.
        if (values[n].only_owner() && spare.size() < 4) spare.push_back(std::move(values[n]));
        values[n] = Values();
    }

    // Storage for a new result: a dropped one's, whose pages are already mapped, or fresh.
    Values fresh() {
        if (spare.empty()) return Values(panel.cells());
        Values out = std::move(spare.back());
        spare.pop_back();
        return out;
    }

    // Drops kept results that later alphas read, those read last first, until the rest fits.
    void evict(std::size_t current) {
        while (kept_bytes > memory_limit) {
            std::uint32_t victim = 0;
            std::uint32_t furthest = 0;
            bool found = false;
            for (std::uint32_t n = 0; n < values.size(); ++n) {
                if (values[n].data() == nullptr) continue;
                const auto& u = uses[n];
                // A node the current alpha reads is never dropped. The binary search relies on
                // uses being ascending.
                if (std::binary_search(u.begin(), u.end(), static_cast<std::uint32_t>(current))) continue;
                const auto at = std::upper_bound(u.begin(), u.end(), static_cast<std::uint32_t>(current));
                // With no later reader, the next use becomes the largest value, so such a node
                // goes first. With current 3, uses {1, 5, 9} give 5 and {0, 2} give 0xffffffff.
                const std::uint32_t next_use = at == u.end() ? 0xffffffffu : *at;
                if (!found || next_use > furthest) {
                    victim = n;
                    furthest = next_use;
                    found = true;
                }
            }
            // If every kept result is read by the current alpha, the loop stops even though the
            // limit is still exceeded.
            if (!found) return;
            release(victim);
        }
    }

    Status compute(std::uint32_t n) {
        const PlanNode& node = planner.nodes()[n];
        Values out = fresh();
        if (node.kind == PlanNode::Kind::Fill) {
            std::fill(out.data(), out.data() + out.cells(), node.number);
        } else {
            std::vector<Input> inputs;
            inputs.reserve(node.inputs.size());
            for (std::uint32_t i : node.inputs) {
                const PlanNode& in = planner.nodes()[i];
                Input input;
                switch (in.kind) {
                    case PlanNode::Kind::Field:
                        if (in.field->kind == Field::Kind::Vector) input.vector = &in.field->vector;
                        else input.data = in.field->data;
                        break;
                    case PlanNode::Kind::Number: input.number = in.number; break;
                    case PlanNode::Kind::Fill:
                    case PlanNode::Kind::Call: input.data = values[i].data(); break;
                }
                inputs.push_back(input);
            }
            const Frame frame = panel.frame(options.threads);
            const Call call{frame, inputs, node.params, out.data()};
            // On failure the fresh buffer is discarded uncounted, and the message is prefixed with
            // the operator's name in backticks.
            if (auto status = node.row->kernel(call); !status) {
                return std::unexpected("`" + std::string(node.row->name) + "`: " + status.error());
            }
        }
        kept_bytes += out.bytes();
        values[n] = std::move(out);
        ++computed;
        return {};
    }

    std::expected<Values, EvalError> run() {
        prepare_run_state();
        // `next` advances before any check, so an entry that fails is still consumed and the
        // following call moves on to the next alpha.
        const std::size_t a = next++;
        Entry& entry = entries[a];
        // Each node's pending count drops by one for this alpha. A node no pending alpha reads any
        // more is released.
        const auto finish = [&] {
            for (std::uint32_t n : entry.nodes) {
                if (--future[n] == 0) release(n);
            }
        };
        // An entry with an error still runs finish, so the counts of the alphas after it stay
        // exact.
        if (entry.error) {
            finish();
            return std::unexpected(*entry.error);
        }
        evict(a);
        const auto& nodes = planner.nodes();

        // Which of the alpha's nodes must be computed: those the root needs that are not kept.
        std::vector<std::uint32_t> todo;
        std::vector<std::uint32_t> readers(nodes.size(), 0);
        {
            std::vector<std::uint8_t> needed(nodes.size(), 0);
            needed[entry.root] = 1;
            // Walking ids downward visits each reader before its inputs. A kept node stops the
            // walk, so its inputs are not marked as needed.
            for (auto it = entry.nodes.rbegin(); it != entry.nodes.rend(); ++it) {
                const std::uint32_t n = *it;
                if (!needed[n]) continue;
                if (ready(n)) {
                    if (nodes[n].stored()) ++reused;
                    continue;
                }
                todo.push_back(n);
                for (std::uint32_t input : nodes[n].inputs) {
                    needed[input] = 1;
                    ++readers[input];
                }
            }
            // Reversed into ascending order, so each input is computed before any node that reads
            // it.
            std::reverse(todo.begin(), todo.end());
        }
        for (std::uint32_t n : todo) {
            if (auto status = compute(n); !status) {
                finish();
                return std::unexpected(EvalError{status.error(), 0, 0, 0, 0});
            }
            for (std::uint32_t input : nodes[n].inputs) {
                // A result read only by this alpha is dropped after its last reader.
                if (--readers[input] == 0 && future[input] == 1 && input != entry.root) release(input);
            }
        }

        Values result;
        const PlanNode& root = nodes[entry.root];
        // A field root has no buffer of its own, so the panel's data is copied into a result the
        // caller owns.
        if (root.kind == PlanNode::Kind::Field) {
            result = Values(panel.cells());
            std::memcpy(result.data(), root.field->data, result.bytes());
        } else if (future[entry.root] > 1) {
            // A later alpha reads this result too: the caller gets a copy it may change.
            result = Values(panel.cells());
            std::memcpy(result.data(), values[entry.root].data(), result.bytes());
        } else {
            // The result shares the buffer. When finish then releases the node, the caller's
            // reference makes only_owner false, so the buffer is not recycled under it.
            result = values[entry.root];
        }
        finish();
        return result;
    }
};

Batch::Batch(const Panel& panel, Options options, std::size_t memory_limit)
    : plan_(std::make_unique<Plan>(panel, options, memory_limit)) {}
Batch::~Batch() = default;

std::size_t Batch::add(std::string_view text) {
    const auto alpha = parse(text);
    if (!alpha) {
        // A text that fails to parse gets an entry with no nodes, so its turn in run returns the
        // error without touching any count. Only the start position is set.
        plan_->entries.push_back(Plan::Entry{0, EvalError{alpha.error().display(), 0, 0, 0, 0}, {}});
        const auto start = alpha.error().start();
        auto& error = *plan_->entries.back().error;
        error.line = static_cast<std::uint32_t>(start.line);
        error.column = static_cast<std::uint32_t>(start.column);
        return plan_->entries.size() - 1;
    }
    plan_->add(*alpha, text);
    return plan_->entries.size() - 1;
}

std::size_t Batch::add(const Alpha& alpha, std::string_view text) {
    plan_->add(alpha, text);
    return plan_->entries.size() - 1;
}

std::expected<Values, EvalError> Batch::next() { return plan_->run(); }
bool Batch::done() const { return plan_->next >= plan_->entries.size(); }
std::size_t Batch::computed() const { return plan_->computed; }
std::size_t Batch::reused() const { return plan_->reused; }

std::expected<Values, EvalError> evaluate(const Alpha& alpha, std::string_view text, const Panel& panel,
                                          const Options& options) {
    // With a limit of 0, nothing is kept beyond the single alpha being evaluated.
    Batch batch(panel, options, 0);
    batch.add(alpha, text);
    return batch.next();
}

std::expected<Values, EvalError> evaluate(std::string_view text, const Panel& panel, const Options& options) {
    Batch batch(panel, options, 0);
    batch.add(text);
    return batch.next();
}

}  // namespace zephlar::evaluate
