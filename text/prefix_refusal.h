// The refusal of a malformed service prefix, in the words the tool and usbbridged share
// (python/usbbridge/_service.py words it alike): what named it, the value escaped, and
// what is wrong with it.
#ifndef USBBRIDGE_TEXT_PREFIX_REFUSAL_H
#define USBBRIDGE_TEXT_PREFIX_REFUSAL_H

#include <string>
#include <string_view>

#include "text/shown_text.h"
#include "wire/service_address.h"

namespace usbbridge::wire {

// "--namespace @a b: a service prefix holds only ..." for named "--namespace ", or
// "USBBRIDGE_NAMESPACE=\x1b[2J: a service prefix starts with '@' ..." for named
// "USBBRIDGE_NAMESPACE="; empty when pszValue is a good prefix.
inline std::string PrefixRefusal(std::string_view named, const char* pszValue) {
    const char* pszFault = PrefixFault(pszValue);
    if (pszFault == nullptr) return {};
    return std::string(named) + ShownText(pszValue) + ": " + pszFault;
}

}  // namespace usbbridge::wire

#endif
