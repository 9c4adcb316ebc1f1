/*
 * Turns board text into BoardConfig records. ParseBoardList cuts its text at ';' and hands each
 * piece to ParseDevices, which looks up an adapter for "i2c:" text and gives other text to the
 * firmware's own parser. A piece that fails ends the parse with a message quoting the text at
 * fault.
 */
#include "service/board_config.h"

#include "text/shown_text.h"

namespace usbbridge::service {
namespace {

// Strips spaces and tabs only. Once one other character is found, the search from the end must
// find one too, so the length cannot underflow.
std::string Trimmed(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// "i2c-" and a number: what i2c-dev names its nodes.
bool IsNodeName(const std::string& s) {
    // Size 4 is the bare prefix; the limit of 10 leaves room for at most six digits.
    if (s.rfind("i2c-", 0) != 0 || s.size() == 4 || s.size() > 10) return false;
    return s.find_first_not_of("0123456789", 4) == std::string::npos;
}

}  // namespace

bool IsAdapterBoard(const std::string& text) { return Trimmed(text).rfind("i2c:", 0) == 0; }

bool ParseDevices(const std::string& text, BoardConfig* pBoard, std::string* pError) {
    const std::string trimmed = Trimmed(text);
    if (IsAdapterBoard(trimmed)) {
        std::string strError;
        BoardConfig board;
        board.bI2c = true;
        board.strI2cSelector = trimmed.substr(4);
        board.strDevices = trimmed;
        // i2c-N alone is the kernel's name of a node, not a pattern of adapter names.
        if (IsNodeName(board.strI2cSelector)) board.strI2cSelector = "/dev/" + board.strI2cSelector;
        // A pattern that matches no adapter yet is a board that waits for one.
        bool bNone = false;
        // With bNone set the failed lookup still counts as success: the adapter keeps an empty
        // node, which I2cBoard::Open takes as a board that starts away.
        if (!i2c::FindAdapter(board.strI2cSelector, &board.adapter, &strError, &bNone) && !bNone) {
            if (pError) *pError = "bad board \"" + wire::ShownText(trimmed) + "\": " + strError;
            return false;
        }
        *pBoard = std::move(board);
        return true;
    }
    ubsim_device_config devices[UBSIM_MAX_DEVICES + 1];
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    // Parses the untrimmed text, so that offset indexes the same string the message below cuts
    // from.
    const int result = ubsim_parse_devices(text.data(), static_cast<std::uint32_t>(text.size()),
                                           devices, UBSIM_MAX_DEVICES, &count, &offset);
    if (result != UBSIM_OK) {
        if (pError) {
            *pError = "bad device list \"" + wire::ShownText(text) + "\"";
            if (offset < text.size())
                *pError += " at \"" + wire::ShownText(text.substr(offset)) + "\"";
            *pError += std::string(": ") + ubsim_error_text(result);
        }
        return false;
    }
    std::string strDevices = Trimmed(text);
    for (char& c : strDevices)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Compared after lower-casing, so the description holds the expanded list however "default"
    // was capitalised.
    if (strDevices == "default") strDevices = UBSIM_DEFAULT_DEVICES;
    if (strDevices.empty()) strDevices = "none";
    pBoard->strDevices = strDevices;
    pBoard->devices.assign(devices, devices + count);
    return true;
}

bool ParseBoardList(const std::string& text, std::vector<BoardConfig>* pBoards,
                    std::string* pError) {
    // Cleared before parsing: after a failure the list holds the boards that came before the bad
    // piece.
    pBoards->clear();
    if (Trimmed(text).empty()) return true;
    std::string::size_type begin = 0;
    while (true) {
        const auto end = text.find(';', begin);
        BoardConfig board;
        if (!ParseDevices(
                text.substr(begin, end == std::string::npos ? std::string::npos : end - begin),
                &board, pError))
            return false;
        pBoards->push_back(std::move(board));
        if (end == std::string::npos) return true;
        // For "a;b" the first piece is substr(0, 1) and begin moves to 2. After a trailing ';'
        // begin equals the size, which substr allows, and the empty piece goes to ParseDevices as
        // well.
        begin = end + 1;
    }
}

}  // namespace usbbridge::service
