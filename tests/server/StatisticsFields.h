/*
 * Takes a line of name=value pairs apart so that tests can check it by name. ParseFields walks the
 * text once, left to right, and keeps the pairs in the order written, repeats included. Field and
 * Number then search that list from the front, so the first pair of a name counts.
 */
#pragma once
// Reads a statistics line ("Server: statistics name=value ...") back into its fields, quotes and escapes
// (\", \\, \n, \r, \t, \xNN) undone.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vextest {

using TFields = std::vector<std::pair<std::string, std::string>>;

// The fields of text (the part after "Server: statistics "); none when a field is not name=value or a
// quote is not closed.
inline std::optional<TFields> ParseFields(const std::string& text) {
    TFields fields;
    size_t at = 0;
    while (at < text.size()) {
        const size_t equals = text.find('=', at);
        if (equals == std::string::npos || equals == at) return std::nullopt;
        std::string name = text.substr(at, equals - at);
        // A space here means a word without its own =, as in "a b=1", where the name would come
        // out as "a b".
        if (name.find(' ') != std::string::npos) return std::nullopt;
        std::string value;
        at = equals + 1;
        if (at < text.size() && text[at] == '"') {
            for (++at;; ++at) {
                if (at >= text.size()) return std::nullopt;
                if (text[at] == '"') break;
                if (text[at] != '\\') {
                    value += text[at];
                    continue;
                }
                if (++at >= text.size()) return std::nullopt;
                const char c = text[at];
                if (c == 'x') {
                    if (at + 2 >= text.size()) return std::nullopt;
                    // Takes exactly two digits: in \x1b[2J they are 1b, and the loop's own step
                    // then goes on to the [.
                    value += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
                    at += 2;
                } else {
                    value += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                }
            }
            ++at;
        } else {
            // A bare value ends at the next space or the end of the text and may be empty.
            const size_t end = text.find(' ', at);
            value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end;
        }
        fields.emplace_back(std::move(name), std::move(value));
        if (at < text.size()) {
            if (text[at] != ' ') return std::nullopt;
            ++at;
        }
    }
    return fields;
}

inline std::optional<std::string> Field(const TFields& fields, const std::string& name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return std::nullopt;
}

// A missing field gives the largest uint64_t, so that it is not mistaken for a count of 0.
inline uint64_t Number(const TFields& fields, const std::string& name) {
    const auto value = Field(fields, name);
    return value ? std::stoull(*value) : ~uint64_t{0};
}

} // namespace vextest
