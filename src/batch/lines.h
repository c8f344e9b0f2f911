// Inputs that hold one alpha per line, read as `zephlar check` reads a .txt file: only a line feed
// ends a line (a carriage return before it is dropped), a byte order mark may open the file, and
// lines that are blank or whose first non-blank character is `#` hold no alpha. A line that is not
// valid UTF-8 holds no text at all; the reader says where it stops decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zephlar::batch {

// One line of an input that holds an alpha or cannot be decoded; blank and comment lines are
// skipped.
struct Line {
    std::size_t number;     // from 1, in the file
    std::string_view text;  // an alpha: the line without its line end (and the file's byte order mark)
    // A line that is not valid UTF-8 (then `text` is the whole line): the offset of the first byte
    // that decodes to nothing, and the column (in characters, from 1) where it stands.
    std::size_t bad_byte = std::string_view::npos;
    std::size_t bad_column = 0;

    bool decoded() const { return bad_byte == std::string_view::npos; }
};

// Appends the lines of `data` that hold an alpha or cannot be decoded to `out`, in order, and
// returns how many lines `data` has. `data` is whole lines of a file (the last one may lack its line
// feed), the first of them numbered `first_number`; `file_start` says it opens the file, so that a
// byte order mark there is dropped.
std::size_t split_lines(std::string_view data, std::size_t first_number, bool file_start, std::vector<Line>& out);

}  // namespace zephlar::batch
