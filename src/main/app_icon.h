// The program's icon, drawn here rather than shipped: a black floppy disk
// with a white label strip along its top edge, a see-through hub hole ringed
// in grey at its centre, a small grey index hole beside the hub and a grey
// head slot below it. 16 colours plus see-through, as classic icons are.
#pragma once

#include <QIcon>
#include <QImage>

namespace dorvane {

inline constexpr int kIconSizes[] = {32, 16};

// size x size pixels, palette-indexed; meant for 32 and 16.
[[nodiscard]] QImage AppIconImage(int size);

// Both sizes.
[[nodiscard]] QIcon AppIcon();

}  // namespace dorvane
