#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A compiled Perl-style expression (PCRE2). Matching is a leftmost search; groups that took no part
// give empty text. Match and depth limits keep every subject fast: a limit that is hit counts as no match.
// An object holds no match state, so one compiled expression may serve several threads.
class TVexRegex {
public:
    explicit TVexRegex(std::string_view pattern, bool caseless = true);
    ~TVexRegex();
    TVexRegex(const TVexRegex&) = delete;
    TVexRegex& operator=(const TVexRegex&) = delete;

    // False when the pattern did not compile; such an expression never matches.
    bool Valid() const;
    // Searches subject; on a match fills groups (index 0 the whole match) when given.
    bool Search(std::string_view subject, std::vector<std::string>* groups = nullptr) const;

private:
    struct TCode;
    std::unique_ptr<TCode> FCode;
};
