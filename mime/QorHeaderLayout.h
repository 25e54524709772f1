// How a header block came, kept beside its parsed lines in place of the
// block itself: the lines (folds as TABs, line ends cut, standard and
// proprietary apart) and this layout write the block back byte for byte.
// Costs a byte per field and per fold, and one per run of 128 TABs that
// stood inside a line: never more than the block it stands for.
#pragma once

#include <string>
#include <vector>

#include "QorFile.h"

class QorHeaderLayout {
public:
    // Adds the next field: raw is its physical lines as they came, each
    // ending in LF or CR LF (the last may have none) and each after the first
    // beginning with the blank that folds it; proprietary says which set its
    // parsed line went to.
    void add(const std::string& raw, bool proprietary);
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
