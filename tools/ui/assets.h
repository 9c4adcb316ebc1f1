// The page's files, built into the binary (assets.cpp is generated from assets/ at
// build time by embed_assets.cmake), so that the ui needs nothing beside the tool.
#ifndef USBBRIDGE_TOOLS_UI_ASSETS_H
#define USBBRIDGE_TOOLS_UI_ASSETS_H

#include <cstddef>

namespace usbbridge::ui {

struct Asset {
    const char* pszPath;  // "/index.html", "/js/app.js", ...
    const unsigned char* pData;
    std::size_t nSize;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace usbbridge::ui

#endif
