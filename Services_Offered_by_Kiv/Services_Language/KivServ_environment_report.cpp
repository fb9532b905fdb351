// The environment report: build, hardware, plug-ins and application, as one
// text behind an int32 holding its length.
#include <cstdio>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"

enum { REPORT_BLOCK_BYTES = 10000, LENGTH_WORD_BYTES = 4 };

// Formats the report into dst (at most cap bytes with the NUL) and answers
// the length of the whole text, as snprintf does.  Unset texts print as the
// platform's null marker.
static int format_report(char *dst, size_t cap) {
    const KivSysMetaInfo *info = _KivTopEnv->metaInfo;
    return std::snprintf(dst, cap,
                         "#\n# >> Build information <<\n"
                         "# GCC VERSION: %d.%d.%d\n"
                         "# Build Date: %s %s\n"
                         "#\n# >> Hardware information <<\n"
                         "# Hardware Architecture: "
                         "x86_64"
                         "\n"
                         "# Number of Cores: %d\n"
                         "#\n# >> Kiv Plugins <<\n"
                         "# Language : "
                         "\n"
                         "# Assigner: %s\n"
                         "#\n# >> Application <<\n"
                         "# Name: %s\n"
                         "# Data Set:\n%s\n",
                         __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, __DATE__, __TIME__, _KivTopEnv->num_cores,
                         info->assignerInfo, info->appInfo, info->inputInfo);
}

extern "C" KIV_API char *KivServ___give_environment_string() {
    // Long application texts get a larger block rather than being cut.
    int32 length = format_report(nullptr, 0);
    int32 blockBytes = LENGTH_WORD_BYTES + length + 1;
    if (blockBytes < REPORT_BLOCK_BYTES) blockBytes = REPORT_BLOCK_BYTES;
    auto *block = static_cast<char *>(Kiv_WL__malloc(blockBytes));
    char *text = block + LENGTH_WORD_BYTES;
    format_report(text, static_cast<size_t>(blockBytes - LENGTH_WORD_BYTES));
    *reinterpret_cast<int32 *>(block) = length;
    return text;
}
