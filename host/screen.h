// The card's text screen: 80 columns, tab stops every 8 columns, and a line that wraps as soon as its
// 80th column is written (the cursor then stands at the start of the next line, as the PC's display
// puts it). Both hosts turn the program's text into screen text here, so a screen looks the same at a
// terminal, in a pipe and in a test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qs4 {

class ScreenColumns {
public:
    static constexpr int kColumns = 80;
    static constexpr int kTabStop = 8;

    // Appends `text` to `out` as screen text: a tab becomes the spaces to the next tab stop, the end
    // of column 80 a line end; '\n', '\r' and '\b' stay and move the column (a backspace at the start
    // of a line stays there); other control characters are not shown. The column is kept across calls.
    void render(std::string_view text, std::string& out) {
        for (const char c : text) {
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
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) break;  // ESC, NUL, bell: not shown
                out.push_back(c);
                ++column_;
                wrap_at_end(out);
                break;
            }
        }
    }

    // A cleared screen: the cursor is at the top-left corner.
    void home() { column_ = 0; }
    int column() const { return column_; }

private:
    void wrap_at_end(std::string& out) {
        if (column_ < kColumns) return;
        out.push_back('\n');
        column_ = 0;
    }

    int column_ = 0;
};

// The page a text leaves on the screen: rendered as above, '\r' and '\b' then overwrite in place.
// Lines are joined with '\n'.
inline std::string render_page(std::string_view text) {
    std::string screen_text;
    ScreenColumns columns;
    columns.render(text, screen_text);
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (const char c : screen_text) {
        std::string& line = lines.back();
        switch (c) {
        case '\n':
            lines.emplace_back();
            col = 0;
            break;
        case '\r':
            col = 0;
            break;
        case '\b':
            if (col > 0) --col;
            break;
        default:
            if (line.size() < col) line.resize(col, ' ');
            if (col < line.size())
                line[col] = c;
            else
                line.push_back(c);
            ++col;
            break;
        }
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace qs4
