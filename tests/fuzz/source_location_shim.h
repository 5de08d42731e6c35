// Debian's clang 14 has no __builtin_source_location, so libstdc++'s <source_location> declares
// nothing under it. The fuzz build (clang only) forces this in first: the same interface, from
// the builtins clang 14 does have. Nothing else is built with it.
#pragma once
#include <source_location>
#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current(const char *file = __builtin_FILE(), const char *function = __builtin_FUNCTION(),
                                             unsigned line = __builtin_LINE(), unsigned column = __builtin_COLUMN()) noexcept {
        source_location l;
        l.file_ = file;
        l.function_ = function;
        l.line_ = line;
        l.column_ = column;
        return l;
    }
    constexpr const char *file_name() const noexcept { return file_; }
    constexpr const char *function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }
    const char *file_ = "";
    const char *function_ = "";
    unsigned line_ = 0, column_ = 0;
};
} // namespace std
#endif
