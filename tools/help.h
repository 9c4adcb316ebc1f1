// The tool's help texts: 'usbbridge --help' with the global options once, and each
// verb's help with its own options and examples. Lines fit 80 columns, and the form
// ("Usage:" first, "  -x, --long  text" options, headed paragraphs) is the one that
// help2man turns into a man page.
#ifndef USBBRIDGE_TOOLS_HELP_H
#define USBBRIDGE_TOOLS_HELP_H

#include <string>
#include <vector>

#include "verbs.h"

namespace usbbridge::tool {

void PrintTopHelp(const std::vector<Verb>& verbs, const std::vector<OptionSpec>& globals);
void PrintVerbHelp(const Verb& verb, const std::vector<OptionSpec>& globals);

}  // namespace usbbridge::tool

#endif
