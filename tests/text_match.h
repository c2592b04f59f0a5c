// Looking for texts in a screen or a listing, as most tests do.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>

namespace text_match {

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
