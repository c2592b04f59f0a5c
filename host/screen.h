// The card's text screen: 80 columns, tab stops every 8 columns, and a line that wraps as soon as its
// 80th column is written (the cursor then stands at the start of the next line, as the PC's display
// puts it). Both hosts turn the program's text into screen text here, so a screen looks the same at a
// terminal, in a pipe and in a test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace qs4 {

class ScreenColumns {
public:
    static constexpr int kColumns = 80;
    static constexpr int kTabStop = 8;

    // Appends `text` to `out` as screen text: a tab becomes the spaces to the next tab stop, the end
    // of column 80 a line end; '\n', '\r' and '\b' stay and move the column (a backspace at the start
    // of a line stays there); other control characters are not shown. The column is kept across calls.
    void render(std::string_view text, std::string& out) {
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (shown(c)) {
                // A run of shown characters goes in at once, up to the end of the line.
                size_t n = 1;
                while (i + n < text.size() && n < size_t(kColumns - column_) && shown(text[i + n])) ++n;
                out.append(text.substr(i, n));
                column_ += int(n);
                wrap_at_end(out);
                i += n - 1;
                continue;
            }
            switch (c) {
            case '\n':
            case '\r':
                out.push_back(c);
                column_ = 0;
                break;
            case '\b':
                if (column_ > 0) {
                    out.push_back(c);
                    --column_;
                }
                break;
            case '\t': {
                const int next = (column_ / kTabStop + 1) * kTabStop;
                out.append(size_t(next - column_), ' ');
                column_ = next;
                wrap_at_end(out);
                break;
            }
            default: break;  // ESC, NUL, bell: not shown
            }
        }
    }

    // A cleared screen: the cursor is at the top-left corner.
    void home() { column_ = 0; }
    int column() const { return column_; }

private:
    static bool shown(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; }
    void wrap_at_end(std::string& out) {
        if (column_ < kColumns) return;
        out.push_back('\n');
        column_ = 0;
    }

    int column_ = 0;
};

// The page on the screen: screen text (what ScreenColumns makes of the program's text) with '\r' and
// '\b' overwriting in place, and the last `rows` lines kept: older ones scroll off the top, as on the
// card's 25-line screen. Its size is bounded however long the program writes without clearing it.
class ScreenPage {
public:
    static constexpr size_t kRows = 25;
    static constexpr size_t kAllRows = SIZE_MAX;

    explicit ScreenPage(size_t rows = kRows) : rows_(rows < 1 ? 1 : rows) { clear(); }

    void clear() {
        lines_.assign(1, std::string());
        col_ = 0;
    }
    void put(std::string_view screen_text) {
        for (size_t i = 0; i < screen_text.size(); ++i) {
            const char c = screen_text[i];
            switch (c) {
            case '\n':
                lines_.emplace_back();
                if (lines_.size() > rows_) lines_.pop_front();
                col_ = 0;
                break;
            case '\r':
                col_ = 0;
                break;
            case '\b':
                if (col_ > 0) --col_;
                break;
            default: {
                // The run up to the next line end, return or backspace is written over the line at once.
                size_t n = 1;
                while (i + n < screen_text.size() && !moves_cursor(screen_text[i + n])) ++n;
                std::string& line = lines_.back();
                if (line.size() < col_) line.resize(col_, ' ');
                line.replace(col_, std::min(n, line.size() - col_), screen_text.substr(i, n));
                col_ += n;
                i += n - 1;
                break;
            }
            }
        }
    }
    // The lines joined with '\n'.
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (i) out += '\n';
            out += lines_[i];
        }
        return out;
    }

private:
    static bool moves_cursor(char c) { return c == '\n' || c == '\r' || c == '\b'; }
    size_t rows_;
    std::deque<std::string> lines_;
    size_t col_ = 0;
};

// The page a text leaves on the screen, every line of it: rendered as above, '\r' and '\b' then
// overwrite in place. Lines are joined with '\n'.
inline std::string render_page(std::string_view text) {
    std::string screen_text;
    ScreenColumns columns;
    columns.render(text, screen_text);
    ScreenPage page(ScreenPage::kAllRows);
    page.put(screen_text);
    return page.text();
}

}  // namespace qs4
