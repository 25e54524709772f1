// How a header block came, kept beside its parsed lines in place of the
// block itself: the lines (folds as TABs, line ends cut, standard and
// proprietary apart) and this layout write the block back byte for byte.
// Costs a byte per field and per fold, and one per run of 128 TABs that
// stood inside a line: never more than the block it stands for.
#pragma once

#include <string>
#include <vector>

#include "QorFile.h"

// How one field's physical lines came, beside its parsed line (which holds
// a TAB for each fold and no line end).
struct QorFieldShape {
    enum LineEnd : unsigned char { kCRLF = 0, kLF = 1, kNoEnd = 2 };
    struct Fold {
        size_t at;       // the fold's TAB in the parsed line
        LineEnd before;  // how the physical line before it ended
        char blank;      // the blank that began the next one
    };
    std::vector<Fold> folds;
    LineEnd end = kNoEnd;  // of the last physical line
    size_t rawSize = 0;    // bytes of the physical lines
};

class QorHeaderLayout {
public:
    // Adds the next field: its parsed line, how it came, and which set the
    // line went to.
    void add(const std::string& line, const QorFieldShape& shape, bool proprietary);
    // Writes the block back from the parsed lines, set by set in the order
    // they came: bytes written, or -1 when a write fails or the lines are not
    // those the layout was made for.
    [[nodiscard]] int write(const std::vector<std::string>& standard, const std::vector<std::string>& proprietary,
                            QorFile* out) const;
    void clear();
    size_t size() const { return codes.size(); }

private:
    std::string codes;
};
