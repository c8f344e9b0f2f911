// What the prefix analyser answers: whether a prefix is viable with a completion parse confirms,
// what may come next, and the mask of a vocabulary's tokens.
#include <array>

#include "complete/prefix_parts.h"
#include "operator/signature.h"

namespace zephlar::complete {

// Maps each kind to the lowercase word it is reported under, for example Kind::Placeholder to
// "placeholder".
std::string_view name(Upcoming::Kind kind) {
    switch (kind) {
        case Upcoming::Kind::Token: return "token";
        case Upcoming::Kind::Identifier: return "identifier";
        case Upcoming::Kind::Number: return "number";
        case Upcoming::Kind::String: return "string";
        case Upcoming::Kind::Placeholder: return "placeholder";
        case Upcoming::Kind::Operator: return "operator";
        case Upcoming::Kind::Keyword: return "keyword";
        case Upcoming::Kind::Constant: return "constant";
    }
    // Reached only for a value outside the enumerators, since the switch returns for each of them.
    return "";
}

// ---- What may come next ------------------------------------------------------------------------

namespace {

// Tokens probed one at a time after the prefix; "||" is probed apart from them, fed exactly as
// shown with no added space.
constexpr std::array<std::string_view, 19> TOKENS = {"(", ")", ",", ";", "=", "?", ":", "!", "+", "-", "*", "/",
                                                     "==", "!=", "<", ">", "<=", ">=", "&&"};
constexpr std::string_view OR_TOKEN = "||";

// Feeds a copy, so the caller's state stays as it was for the next probe; the text counts as
// viable when the reader takes it and a continuation can still be built, without a confirming
// parse.
bool viable_after(const PrefixState& state, std::string_view text) {
    PrefixState next = state;
    return next.feed(text) && finish_in_place(next).has_value();
}

}  // namespace

// A dead state yields no suggestions. Each probe reports whether it succeeded, so a family of
// examples stops at its first viable one and contributes at most one entry.
std::vector<Upcoming> expected_after(const PrefixState& state) {
    using Kind = Upcoming::Kind;
    std::vector<Upcoming> out;
    if (state.dead_) return out;
    auto probe = [&](Kind kind, std::string_view text, std::string_view shown) {
        if (!viable_after(state, text)) return false;
        out.push_back({kind, std::string(shown)});
        return true;
    };
    // A sign, division or comparison is probed with a space after it, so that it stands alone
    // rather than begin a comment or a longer operator.
    for (std::string_view token : TOKENS) {
        std::string probe_text(token);
        if (token == "/" || token == "<" || token == ">" || token == "=" || token == "!") probe_text += ' ';
        // Only the bare token is reported, never the spaced form fed to the reader.
        probe(Kind::Token, probe_text, token);
    }
    probe(Kind::Token, OR_TOKEN, OR_TOKEN);

    const bool in_identifier = state.lex_ == PrefixState::Lex::Identifier;
    // Letters of an identifier already written; operator and keyword suggestions are what remains
    // of their names after these.
    const std::string_view begun = in_identifier ? std::string_view(state.token_) : std::string_view();
    const bool identifier = probe(Kind::Identifier, "x", "x");
    // Tried in order, so where "1" is viable it is the number shown even if others would be too.
    for (std::string_view number : {"1", "5", "0", "0.5", "2.5"}) {
        if (probe(Kind::Number, number, number)) break;
    }
    for (std::string_view text : {"'x'", "'5'", "'0,1,0.1'", "'0.2,0.5'", "'gaussian'", "'mean'", "'1 2'"}) {
        if (probe(Kind::String, text, text)) break;
    }
    probe(Kind::Placeholder, "<x/>", "<x/>");

    // Without an open frame, only the token and literal probes above can answer.
    if (state.frames_.empty()) return out;
    const Frame& f = state.frames_.back();
    // An operand may start here: the top frame is a positional expression waiting for an operand,
    // with nothing lexed yet or an identifier in progress.
    const bool operand_here = f.type == Frame::Type::Expression && f.positional &&
                              (f.phase == Frame::Phase::Operand && (state.lex_ == PrefixState::Lex::None || in_identifier));
    // Catalogue operators, where a call may start and its result may stand.
    if (operand_here && (identifier || in_identifier)) {
        for (const Operator* op : all_operators()) {
            // Skips names that do not extend the begun text, and the name equal to it, which has
            // nothing left to add; with "ts_me" begun, "ts_mean" yields "an".
            if (!op->name.starts_with(begun) || op->name.size() == begun.size()) continue;
            // In a strict slot an operator is offered only at the start of the expression and only
            // when its result fits the slot.
            if (f.strict && (f.shape != Frame::Shape::Empty || !ValueKind::fit(*f.slot, op->result))) continue;
            // A partly written name is kept only when its rest plus "(" still leaves the prefix
            // viable.
            if (in_identifier && !viable_after(state, std::string(op->name.substr(begun.size())) + "(")) continue;
            out.push_back({Kind::Operator, std::string(op->name.substr(begun.size()))});
        }
    }
    // Keywords of the call being written, where a keyword argument may start.
    const Frame* call = nullptr;
    if (f.type == Frame::Type::Call && f.part == Frame::CallPart::KeywordName) {
        call = &f;
    } else if (f.type == Frame::Type::Expression && f.place == Frame::Place::Argument && f.shape == Frame::Shape::Empty &&
               (f.phase == Frame::Phase::Operand || f.phase == Frame::Phase::Identifier)) {
        // The frame below an argument expression is taken as its call; keywords are offered there
        // only once the call has a positional argument.
        const Frame& below = state.frames_[state.frames_.size() - 2];
        if (!below.args.empty()) call = &below;
    }
    if (call && call->op && (state.lex_ == PrefixState::Lex::None || in_identifier)) {
        for (const ParamSpec& param : call->op->kw_params) {
            // A keyword already given is not offered again.
            if (!param.name.starts_with(begun) || Finisher::given(*call, param.name)) continue;
            const std::string rest(param.name.substr(begun.size()));
            if (!viable_after(state, rest + "=")) continue;
            out.push_back({Kind::Keyword, rest});
        }
    }
    // The kind of literal the current place takes.
    if (f.type == Frame::Type::Call && f.part == Frame::CallPart::KeywordValue && f.op) {
        // The kind is that of the parameter named by the keyword being valued.
        out.push_back({Kind::Constant, plain_kind(*Finisher::keyword_kind(f, f.keyword))});
    } else if (f.type == Frame::Type::Expression && f.strict && f.slot->is_constant() && f.shape == Frame::Shape::Empty) {
        out.push_back({Kind::Constant, plain_kind(*f.slot)});
    }
    return out;
}

bool accepted(std::string_view prefix, std::string_view completion) {
    std::string text;
    text.reserve(prefix.size() + completion.size());
    text.append(prefix).append(completion);
    // Joins prefix and completion in one buffer and lets the full parse decide.
    return ScratchParse(text).result.has_value();
}

namespace {

// The completion of the prefix read into `state`, confirmed by parse, or nothing.
std::optional<std::string> confirmed_completion(std::string_view prefix, const PrefixState& state) {
    auto continuation = state.finish();
    // The reader's continuation counts only if parse accepts the prefix followed by it.
    if (!continuation || !accepted(prefix, *continuation)) return std::nullopt;
    return continuation;
}

}  // namespace

std::optional<std::string> viable_completion(std::string_view prefix) {
    return confirmed_completion(prefix, read_prefix(prefix));
}

// One reading of the prefix serves both halves.
std::vector<Upcoming> expected(std::string_view prefix) {
    const PrefixState state = read_prefix(prefix);
    if (!confirmed_completion(prefix, state)) return {};
    return expected_after(state);
}

// Skips the confirming parse, so the answer for a prefix that is not viable comes straight from
// the reader's state.
std::vector<Upcoming> expected_of_viable(std::string_view prefix) { return expected_after(read_prefix(prefix)); }

Completion complete(std::string_view prefix) {
    const PrefixState state = read_prefix(prefix);
    Completion result;
    result.completion = confirmed_completion(prefix, state);
    result.viable = result.completion.has_value();
    // Suggestions are computed only for a confirmed prefix, from the same reading.
    if (result.viable) result.expected = expected_after(state);
    return result;
}

// The mask has one entry per vocabulary item. An item is true only when the reader takes it, a
// continuation exists, and parse accepts prefix, item and continuation together; a dead prefix
// leaves every entry false.
std::vector<bool> next_token_mask(std::string_view prefix, const std::vector<std::string_view>& vocabulary) {
    const PrefixState state = read_prefix(prefix);
    std::vector<bool> mask(vocabulary.size(), false);
    if (state.dead()) return mask;
    std::string text(prefix);
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        PrefixState next = state;
        if (!next.feed(vocabulary[i])) continue;
        auto continuation = finish_in_place(next);
        if (!continuation) continue;
        // The buffer is cut back to the prefix before each item, so one allocation serves the
        // whole vocabulary.
        text.resize(prefix.size());
        text.append(vocabulary[i]).append(*continuation);
        mask[i] = ScratchParse(text).result.has_value();
    }
    return mask;
}

}  // namespace zephlar::complete
