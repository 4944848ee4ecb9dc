// kovalder-run: the stand-in host's command-line program.
#include <CLI/CLI.hpp>
#include <cstdio>
#include "host/shload.h"

static int handshake()
{
    std::string why;
    sh::Module *m = sh::load(nullptr, &why);
    if (!m) {
        std::fprintf(stderr, "kovalder-run: cannot load the module: %s\n", why.c_str());
        return 2;
    }
    std::printf("module: %.8s (handler at %p)\n", m->desc->name, reinterpret_cast<const void *>(m->desc->handler));
    VerCon v;
    m->rqvercn1(&v);
    const char *names[17] = {"release", "build path", "", "build time", "component", "build id", "component",
                             "hash", "", "", "", "", "", "", "", "platform", "build date"};
    for (int i = 0; i < 26; ++i) {
        if (i == 3) std::printf("  %2d %-11s %llu\n", i, names[i], static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.f[i])));
        else if (v.f[i]) std::printf("  %2d %-11s \"%s\"\n", i, i < 17 ? names[i] : "", v.f[i]);
        else std::printf("  %2d %-11s (null)\n", i, "");
    }
    sh::Use u{m};
    int rc = u.init(false);
    std::printf("handler result %d; methods installed: %s\n", rc, u.m() ? "yes" : "no");
    if (u.m()) u.m()->onterm(&u.mi);
    return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    CLI::App app{"kovalder-run: runs the kovalder module inside the stand-in host"};
    bool hs = false;
    app.add_flag("--handshake", hs, "load the module, print its name and version record, make one instance");
    CLI11_PARSE(app, argc, argv);
    if (hs) return handshake();
    std::puts(app.help().c_str());
    return 0;
}
