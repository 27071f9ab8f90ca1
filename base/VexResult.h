#pragma once
#include <cerrno>
#include <system_error>
#include <utility>

// The error of a system call as a value: errno in the system's category, so it compares equal to the
// portable std::errc of the same meaning.
inline std::error_code VexSystemError(int error) {
    return {error, std::system_category()};
}
inline std::error_code VexLastSystemError() {
    return VexSystemError(errno);
}

// What an operation that gives a value gives back: the value, and the error that ended it (none on
// success). Both are kept, so an operation that stopped part-way (a receive that timed out after some
// bytes) says how far it got. Operations without a value return a plain std::error_code.
//
// There is deliberately no conversion to bool: a std::error_code is true on failure, and a result that
// were true on success would read the other way round beside it.
template <typename T> class TVexResult {
public:
    TVexResult(T value) : FValue(std::move(value)) {}
    TVexResult(std::error_code error) : FError(error) {}
    TVexResult(T value, std::error_code error) : FValue(std::move(value)), FError(error) {}

    bool Ok() const { return !FError; }
    std::error_code Error() const { return FError; }
    const T& Value() const& { return FValue; }
    T&& Value() && { return std::move(FValue); }

private:
    T FValue{};
    std::error_code FError;
};
