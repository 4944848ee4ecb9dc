// The load handshake: the image-information block with the one module
// descriptor, the version record, and the two exported entry points.
#include <cstring>
#include "abi/rqmodule.h"
#include "base/zglobal.h"
#include "frame/zmodinit.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef KV_BUILD_TIME
#define KV_BUILD_TIME 0
#endif

static const char s_release[] = "KV01M0";
static const char s_notice[] = "kovalder survival-prediction evaluation module";
static const char s_empty[] = "";
// 65-character fields: the tag, then blanks up to 65 characters.
static const char s_hotfix[] = "NUV_VERSION_HOTFIX_NUMBER=                                       ";
static const char s_imgdesc[] = "VERCON_IMAGE_DESCRIPTION=                                        ";
static_assert(sizeof(s_hotfix) == 66 && sizeof(s_imgdesc) == 66, "65-character version fields");

static const ModuleDesc s_moddesc = {
    0, 0xffff, 0x400, 0x400, {'k', 'o', 'v', 'a', 'l', 'd', 'e', 'r'}, 0, zmodinit, 1, 9683, 0x20019576u, 15,
};

static const ImageInfo s_image = {
    "NUV_Image_Information=",
    IMAGE_MAGIC,
    8,
    "1.0",
    "KV01M0",
    __DATE__ " " __TIME__,
    s_image.modules,
    s_notice,
    "001",
    {&s_moddesc, nullptr},
    {{
        s_release,                       // 0 release identifier
        "kovalder/build",                // 1 build path
        s_empty,                         // 2
        reinterpret_cast<const char *>(static_cast<uintptr_t>(KV_BUILD_TIME)),  // 3 build time (a number)
        "kovalder",                      // 4 build component
        "kv-1.0.0",                      // 5 build identifier
        "kovalder",                      // 6 build component again
        "0000000",                       // 7 build hash
        s_empty,                         // 8
        "version",                       // 9
        "::",                            // 10
        s_empty,                         // 11
        s_hotfix,                        // 12
        s_empty,                         // 13
        s_imgdesc,                       // 14
        "lx64",                          // 15 platform code
        __DATE__,                        // 16 build date
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 17-25
    }},
};

// mcn_main: keeps the host object, its data pointer and the kernel-services
// object for the life of the process and hands the host the image block.
// Allocates nothing, sends nothing, cannot fail.
KV_EXPORT const ImageInfo *mcn_main(RqHost *host, void *hostdata)
{
    zg_host = host;
    zg_hostdata = hostdata;
    zg_kernel = host ? host->kernel : nullptr;
    return &s_image;
}

// rqvercn1: copies the 26 fields (208 bytes) of the version record. Returns 0.
KV_EXPORT int rqvercn1(void *buffer)
{
    std::memcpy(buffer, &s_image.vercon, sizeof(VerCon));
    return 0;
}
