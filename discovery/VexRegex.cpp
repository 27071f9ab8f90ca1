#include "discovery/VexRegex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

// Enough for every expression this program uses on texts of any sensible length, small enough that a
// pattern with exponential backtracking gives up within milliseconds. Both bound one start position.
constexpr uint32_t MatchLimit = 1000000;
constexpr uint32_t DepthLimit = 10000;

// pcre2 rejects a null pointer even with length 0 in some versions.
PCRE2_SPTR Bytes(std::string_view text) {
    static const char empty = '\0';
    return reinterpret_cast<PCRE2_SPTR>(text.empty() ? &empty : text.data());
}

struct TCodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct TMatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

} // namespace

struct TVexRegex::TCode {
    std::unique_ptr<pcre2_code, TCodeFree> Code;
    // Read-only once set up, so concurrent searches may share it.
    std::unique_ptr<pcre2_match_context, TContextFree> Context;
    uint32_t Groups = 0;
};

TVexRegex::TVexRegex(std::string_view pattern, bool caseless) : FCode(std::make_unique<TCode>()) {
    // Patterns may come from the user: never let "(*UTF)" switch on UTF checks of binary subjects.
    const uint32_t options = (caseless ? PCRE2_CASELESS : 0) | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
    int error = 0;
    PCRE2_SIZE offset = 0;
    FCode->Code.reset(pcre2_compile(Bytes(pattern), pattern.size(), options, &error, &offset, nullptr));
    if (!FCode->Code) return;
    FCode->Context.reset(pcre2_match_context_create(nullptr));
    if (!FCode->Context) {
        FCode->Code.reset();
        return;
    }
    pcre2_set_match_limit(FCode->Context.get(), MatchLimit);
    pcre2_set_depth_limit(FCode->Context.get(), DepthLimit);
    pcre2_pattern_info(FCode->Code.get(), PCRE2_INFO_CAPTURECOUNT, &FCode->Groups);
}

TVexRegex::~TVexRegex() = default;

bool TVexRegex::Valid() const {
    return FCode->Code != nullptr;
}

bool TVexRegex::Search(std::string_view subject, std::vector<std::string>* groups) const {
    if (!Valid()) return false;
    // Match data per call: the compiled expression stays free of match state.
    std::unique_ptr<pcre2_match_data, TMatchDataFree> data(
        pcre2_match_data_create_from_pattern(FCode->Code.get(), nullptr));
    if (!data) return false;
    const int rc = pcre2_match(FCode->Code.get(), Bytes(subject), subject.size(), 0, 0, data.get(),
                               FCode->Context.get());
    // Any error, a hit limit included, is no match.
    if (rc <= 0) return false;
    if (groups) {
        groups->assign(FCode->Groups + 1, std::string());
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
        // rc counts the pairs up to the highest group that was set.
        for (uint32_t i = 0; i < static_cast<uint32_t>(rc) && i <= FCode->Groups; ++i) {
            const PCRE2_SIZE start = vector[2 * i], end = vector[2 * i + 1];
            // Unset groups, and the odd \K case where a group ends before it starts, give empty text.
            if (start == PCRE2_UNSET || end == PCRE2_UNSET || end < start) continue;
            (*groups)[i].assign(subject.substr(start, end - start));
        }
    }
    return true;
}
