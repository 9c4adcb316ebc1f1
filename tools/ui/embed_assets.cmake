# Writes OUTPUT, a C++ source holding every file under ASSET_DIR as a byte array of
# the kAssets table (assets.h). Run at build time: cmake -DASSET_DIR=... -DOUTPUT=...
# -P embed_assets.cmake.
file(GLOB_RECURSE files RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(n 0)
foreach(name IN LISTS files)
    if(name MATCHES "(^|/)LICENSE" OR name MATCHES "~$")
        continue()
    endif()
    file(READ ${ASSET_DIR}/${name} hex HEX)
    string(LENGTH "${hex}" nHex)
    math(EXPR nBytes "${nHex} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "static const unsigned char kAsset${n}[] = {\n${bytes}0};\n")
    string(APPEND table "    {\"/${name}\", kAsset${n}, ${nBytes}},\n")
    math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
     "// Generated from tools/ui/assets by embed_assets.cmake; do not edit.\n"
     "#include \"tools/ui/assets.h\"\n\nnamespace usbbridge::ui {\n\n${arrays}\n"
     "const Asset kAssets[] = {\n${table}};\nconst std::size_t kAssetCount = ${n};\n\n"
     "}  // namespace usbbridge::ui\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
