// Title lines of the stand-in host (shtitle.h) and the services rqtitlecnt,
// rqtitleget, rqtitleset. The title handle is the one record of the task;
// calls are logged ("rqtitleset" with the line number) and fail when told.
#include "host/kernel/shtitle.h"
#include <cstring>
#include <mutex>
#include "host/kernel/shhost.h"

// The handle given to the module is the address of the one instance returned by titles(); each
// service compares its handle argument against that address and refuses any other pointer.
struct RqTitles {
    std::string line[sh::TITLE_LINES];     // line k at line[k - 1]; "" not set
};

namespace sh {

namespace {

std::mutex &tmu()
{
    static std::mutex m;
    return m;
}

RqTitles &titles()
{
    // Created once and never deleted, so the handle that rqtitlecnt hands out keeps the same
    // address for the whole process.
    static RqTitles *t = new RqTitles;
    return *t;
}

int highest(const RqTitles &t)
{
    int n = 0;
    for (int k = 0; k < TITLE_LINES; ++k)
        if (!t.line[k].empty()) n = k + 1;
    return n;
}

// rqtitlecnt(task context, &handle): the highest line set.
int sh_titlecnt(void *taskctx, RqTitles **out)
{
    logcall("rqtitlecnt", taskctx);
    // The handle is cleared before any check, so a refused call leaves the caller a null handle
    // rather than a stale one.
    if (out) *out = nullptr;
    if (failing("rqtitlecnt")) return -1;
    if (!out || taskctx != host().task.taskctx) return -1;
    std::lock_guard<std::mutex> g(tmu());
    *out = &titles();
    return highest(titles());
}

int sh_titleget(RqTitles *t, int line, char *buf, int cap)
{
    logcall("rqtitleget", t, line);
    if (t != &titles() || line < 1 || line > TITLE_LINES || cap < 0) return -1;
    std::lock_guard<std::mutex> g(tmu());
    const std::string &s = t->line[line - 1];
    // Copies at most cap bytes and adds no terminator, but returns the full length, so a result
    // above cap tells the caller the text was cut; a null buf only asks for the length.
    if (buf) std::memcpy(buf, s.data(), s.size() < size_t(cap) ? s.size() : size_t(cap));
    return int(s.size());
}

int sh_titleset(RqTitles *t, int line, const char *text, int len)
{
    logcall("rqtitleset", t, line);
    if (t != &titles() || line < 1 || line > TITLE_LINES || len < 0 || (len > 0 && !text)) return -1;
    if (failing("rqtitleset")) return -1;
    std::lock_guard<std::mutex> g(tmu());
    for (int k = line - 1; k < TITLE_LINES; ++k) t->line[k].clear();
    if (text && len > 0) t->line[line - 1].assign(text, size_t(len));
    return 0;
}

void titles_reset()
{
    std::lock_guard<std::mutex> g(tmu());
    for (std::string &s : titles().line) s.clear();
}

// Besides providing the three services, this clears every line on sh::reset so each test starts
// with no title.
Registrar s_titles([] {
    SH_PROVIDE(rqtitlecnt, sh_titlecnt);
    SH_PROVIDE(rqtitleget, sh_titleget);
    SH_PROVIDE(rqtitleset, sh_titleset);
    on_reset(titles_reset);
});

}  // namespace

void titles_set(const std::vector<std::string> &lines)
{
    std::lock_guard<std::mutex> g(tmu());
    for (int k = 0; k < TITLE_LINES; ++k) titles().line[k] = size_t(k) < lines.size() ? lines[size_t(k)] : std::string();
}

std::vector<std::string> titles_get()
{
    std::lock_guard<std::mutex> g(tmu());
    int n = highest(titles());
    return std::vector<std::string>(titles().line, titles().line + n);
}

std::string titles_text()
{
    std::string r;
    for (std::string s : titles_get()) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        r += s + "\n";
    }
    // Every kept line ends in a newline and one more follows: lines "A " and "B" give "A\nB\n\n".
    return r.empty() ? r : r + "\n";
}

}  // namespace sh
