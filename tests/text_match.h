// The texts tests look at: a file read whole, and what stands in a screen or a listing.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace text_match {

// The whole file (empty when it cannot be read).
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `what` stands in `text` (not overlapping).
inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Each of `wanted` stands in `text` after the one before it; the first that does not is named.
inline ::testing::AssertionResult in_order(const std::string& text, std::initializer_list<const char*> wanted) {
    size_t at = 0;
    for (const char* w : wanted) {
        at = text.find(w, at);
        if (at == std::string::npos) return ::testing::AssertionFailure() << "missing, or out of order: " << w << "\n" << text;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace text_match
