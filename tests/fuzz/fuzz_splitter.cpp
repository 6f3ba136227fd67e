// libFuzzer harness: every input must keep the splitter's promises, not merely not crash.
#include "SplitCheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString script = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString fault = fuzz::splitFault(script);
    if (!fault.isEmpty()) {
        fprintf(stderr, "splitter fault: %s\n", qPrintable(fault));
        abort();
    }
    return 0;
}
