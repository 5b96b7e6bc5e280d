// The window's texts and measures, in one place.
#pragma once

namespace gui::text {

inline constexpr const char* kTitle = "Belvoran 3.2";
inline constexpr const char* kOpenButton = "Open Web Interfaces";
inline constexpr int kMinWidth = 200;
inline constexpr int kMinHeight = 80;
inline constexpr int kMargin = 9;
inline constexpr int kSpacing = 6;

}  // namespace gui::text
