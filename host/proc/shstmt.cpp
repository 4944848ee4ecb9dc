// The statement records of a job (shjob.h): the procedure's statement list
// as the host's parser leaves it, installed in the task's statement context,
// the RocOptions, the prepared instance, and the printout of what onstmts
// made of it. Also data-set attribute 167 (asked for before a ROC variable
// that is not numeric is refused): one int32, the number of character
// variables of the data set.
//
// Statement order: the procedure statement (slots 1 and 2, the continuous
// and CLASS variables, filled by the parse), CLASS, FREQ, WEIGHT, the ROC
// statements marked before_model, MODEL (its effects in slot 3), then the
// other ROC statements in job order. The effect lists are parsed by the
// stand-in's grammar (host/lang/) calling the module's actions: CLASS and
// MODEL with one parse state, each ROC covariate list (slot 1) with its own.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include "abi/rqeffstmt.h"
#include "abi/rqreq.h"
#include "abi/rqsource.h"
#include "host/data/shfile.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shprogress.h"
#include "host/lang/shlang.h"
#include "host/proc/modlink.h"
#include "host/proc/shjob.h"

namespace sh {

namespace {

// Moves the owned object into the run's vector and returns its raw pointer. The object itself
// stays put when the vector grows, because only the unique_ptr moves, so statement records can
// point into it for as long as the run keeps the vector.
template <typename T> T *keep(std::vector<std::unique_ptr<T>> &v, std::unique_ptr<T> p)
{
    v.push_back(std::move(p));
    return v.back().get();
}

// Appends statement records to the run's chain in the order of the add calls. tail is the last
// record added, which is why job_build can read b.tail right after roc() to learn which record
// belongs to a ROC statement.
struct Builder {
    JobRun &run;
    RqStmt *tail = nullptr;

    // Zeroes the new record and its info block before use, so every slot, flag, option and next
    // pointer starts empty and unset options read as not given. The word is copied with truncation
    // to the field's size. The first record added becomes ctx.first.
    RqStmt *add(const char *word)
    {
        RqStmt *s = keep(run.stmts, std::make_unique<RqStmt>());
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        std::snprintf(s->word, sizeof s->word, "%s", word);
        s->info = keep(run.infos, std::make_unique<RqStmtInfo>());
        std::memset(static_cast<void *>(s->info), 0, sizeof *s->info);
        if (tail) tail->next = s;
        else run.ctx.first = s;
        tail = s;
        return s;
    }
    // count and cap both equal the vector's size. An empty vector leaves items null rather than
    // pointing into empty storage. The same holds for dbls below.
    void ints(RqListSlot &slot, std::vector<int32_t> v)
    {
        auto *p = keep(run.ints, std::make_unique<std::vector<int32_t>>(std::move(v)));
        slot.count = slot.cap = int32_t(p->size());
        slot.items = p->empty() ? nullptr : p->data();
    }
    void dbls(RqListSlot &slot, std::vector<double> v)
    {
        auto *p = keep(run.dbls, std::make_unique<std::vector<double>>(std::move(v)));
        slot.count = slot.cap = int32_t(p->size());
        slot.items = p->empty() ? nullptr : p->data();
    }
    // The returned pointer is NUL-terminated by std::string and stays valid because the kept
    // string is never changed afterwards.
    char *str(const std::string &t) { return keep(run.texts, std::make_unique<std::string>(t))->data(); }
    // count is the text's length without the terminator. Readers take exactly count bytes, as
    // job_describe does for the stored library and member.
    void counted(RqListSlot &slot, const std::string &t)
    {
        slot.count = slot.cap = int32_t(t.size());
        slot.items = str(t);
    }
    // An empty name gives 0 without asking the data set. Otherwise this is dataset_varnum's
    // answer, which job_describe uses as 1-based by subtracting 1 before indexing names.
    int var(const std::string &name) { return name.empty() ? 0 : dataset_varnum(run.ds, name); }

    // An "EFFECT " statement: its name as string 0 of a string block (a
    // 24-byte header whose int at +0x14 is the last string's number, then
    // length-prefixed texts), its type, variables and options at the block's
    // fixed offsets (abi/rqeffstmt.h).
    void effect(const JobEffect &e)
    {
        RqStmt *s = add("EFFECT ");
        RqEffStmtInfo *in = rq_effinfo(s);
        // The block starts as 24 zero bytes, so the whole header, including the last-string
        // number, is 0. One length byte and the name follow. For example, the name "sp" gives 24
        // zeros, then byte 2, then 's' and 'p', for 27 bytes in all.
        auto *blk = keep(run.texts, std::make_unique<std::string>(std::string(24, '\0')));
        blk->push_back(char(uint8_t(e.name.size())));
        blk->append(e.name);
        in->names = reinterpret_cast<ZStrBlock *>(blk->data());  // string 0: last = 0
        in->type = e.type;
        std::vector<int32_t> vars;
        for (const std::string &v : e.vars) vars.push_back(var(v));
        // Only count and items are set on the variable list; the weights below are built the same
        // way.
        auto *vp = keep(run.ints, std::make_unique<std::vector<int32_t>>(std::move(vars)));
        in->vars.count = int32_t(vp->size());
        in->vars.items = vp->data();
        if (!e.weights.empty()) {  // variable numbers, as "vars" (0: no such variable, refused by the module)
            std::vector<int32_t> wn;
            for (const std::string &w : e.weights) wn.push_back(var(w));
            auto *wp = keep(run.ints, std::make_unique<std::vector<int32_t>>(std::move(wn)));
            in->weights.count = int32_t(wp->size());
            in->weights.items = wp->data();
        }
        // Marks an option as given and stores its value. Options never passed here keep given = 0
        // from the zeroing in add.
        auto num = [](RqNumOpt &o, double v) {
            o.given = 1;
            o.value = v;
        };
        // Spline options. degree, scalefirst, scalelast and nknots count as set when >= 0, so a
        // degree of 0 is passed as given. basis and knotmethod count as set when nonzero.
        if (e.type == 3) {
            if (e.degree >= 0) num(in->degree, e.degree);
            if (e.basis) num(in->basis, e.basis);
            if (e.knotmethod) num(in->knotmethod, e.knotmethod);
            if (e.scalefirst >= 0) num(in->scalefirst, e.scalefirst);
            if (e.scalelast >= 0) num(in->scalelast, e.scalelast);
            // A knot count picks the count form. If knotmethod is 5 and knots are listed, the
            // branch below replaces this form with 1. With an explicit knot list the count form
            // stays, and the list is stored alongside it.
            if (e.nknots >= 0) {
                in->knotform = KNOTFORM_COUNT;
                in->count = e.nknots;
            }
            if (!e.knots.empty() && e.knotmethod == 5) {  // percentile: the list is of percentiles
                // With method 5 the values go to pctl/npctl and the knots slot stays empty.
                // Otherwise they go to knots and pctl stays null.
                auto *kp = keep(run.dbls, std::make_unique<std::vector<double>>(e.knots));
                in->knotform = 1;  // any form but none and a count: a list (the module thins it in place)
                in->npctl = int32_t(kp->size());
                in->pctl = kp->data();
            } else if (!e.knots.empty()) {
                auto *kp = keep(run.dbls, std::make_unique<std::vector<double>>(e.knots));
                in->knots.count = int32_t(kp->size());
                in->knots.items = kp->data();
            }
            // Spline switches go into flag28, while the polynomial switches below go into opt.
            if (e.natural) s->flag28 |= EFFSTF_NATURAL;
            if (e.dataknots) s->flag28 |= EFFSTF_DATAKNOTS;
            if (e.splitcols) s->flag28 |= EFFSTF_SPLITCOLS;
            if (e.splitvars) s->flag28 |= EFFSTF_SPLITVARS;
        } else if (e.type == 4) {
            // Polynomial degree and maxpower are taken only when they are at least 1, so 0 or a
            // negative value leaves them unset.
            if (e.degree >= 1) num(in->pdegree, e.degree);
            if (e.maxpower >= 1) num(in->maxpower, e.maxpower);
            if (e.standardize) s->opt |= EFFSTF_STANDARDIZE;
            if (e.onepoly) s->opt |= EFFSTF_ONEPOLY;
        } else if (e.type == 5) {
            // The lag distance is always marked as given, even when nlag is 0. period is a
            // one-element list, so an empty period name yields variable number 0. switchvar stays
            // an empty list when no name is given.
            num(in->lagdist, e.nlag);
            auto list = [&](RqIntList &l, const std::vector<std::string> &names) {
                std::vector<int32_t> v;
                for (const std::string &n : names) v.push_back(var(n));
                auto *p = keep(run.ints, std::make_unique<std::vector<int32_t>>(std::move(v)));
                l.count = int32_t(p->size());
                l.items = p->data();
            };
            list(in->period, {e.period});
            list(in->subjects, e.within);
            if (!e.switchvar.empty()) list(in->switchvar, {e.switchvar});
        }
    }

    void roc(const JobRoc &r)
    {
        RqStmt *s = add("ROC");
        RqStmtInfo *si = s->info;
        // The label is stored as a NUL-terminated copy with count left at 0. job_describe reads it
        // as a C string and treats a null pointer as no label.
        if (!r.label.empty()) si->slot[RQSLOT_LABEL].items = str(r.label);
        switch (r.kind) {
        case JobRoc::VARIABLE:
            s->form = STMTF_VARIABLE;
            ints(si->slot[RQSLOT_VARNUM], {var(r.var)});
            break;
        case JobRoc::COVARIATES:
            s->form = STMTF_COVARIATES;  // the list is parsed after MODEL (parse_lists)
            break;
        case JobRoc::STORED:
            // Library and member are counted texts. An empty library gives count 0, which
            // job_describe uses to leave out the dot.
            counted(si->slot[RQSLOT_STORELIB], r.lib);
            counted(si->slot[RQSLOT_STOREMEM], r.member);
            if (r.storeinfo) s->opt |= STMTOPT_STOREINFO;
            break;
        }
    }
};

// Returns a status code and writes the answer through the pointer. The handle is checked before
// the answer pointer. Only variables of type 2 are counted: for three variables of types 1, 2 and
// 2 the answer is 2. The DsView argument is not read.
int32_t attr_typeerr(void *h, DsView *, void *answer)
{
    DataSet *ds = dataset_of(h);
    if (!ds) return int32_t(RQST_DS_HANDLE);
    if (!answer) return int32_t(RQST_DS_ATTR);
    int32_t n = 0;
    for (const RqVarDesc &d : ds->vars) n += d.type == 2;
    *static_cast<int32_t *>(answer) = n;
    return 0;
}

// The provider is registered when this unit's static objects are constructed, so it is in place
// before any job asks for attribute 167.
Registrar s_stmtattr([] { dsattr_provide(167, attr_typeerr); });

}  // namespace

// onterm is called only after job_prepare has called the handler (inited) and the module supplied
// the method. The task's statement root saved at install is then put back, and the pool and data
// set are freed last. After a refused job_build, parsepool and ds are already null, so nothing is
// freed twice.
JobRun::~JobRun()
{
    if (inited && use.mi.methods && use.mi.methods->onterm) use.mi.methods->onterm(&use.mi);
    if (installed) host().task.stmtroot = savedroot;
    if (parsepool) pooldel(parsepool);
    if (ds) dataset_free(ds);
}

// nth counts from 0 among records whose word matches exactly: stmt("ROC", 1) returns the second
// ROC record in chain order, or null if there are fewer. Effect records match only "EFFECT " with
// its trailing space.
RqStmt *JobRun::stmt(const char *word, int nth)
{
    for (RqStmt *s = ctx.first; s; s = s->next)
        if (std::strcmp(s->word, word) == 0 && nth-- == 0) return s;
    return nullptr;
}

namespace {

// The first message sent since index from, as a refusal of field ("model:
// SEX is not a variable, ..."), without its severity word; else why.
std::string sentsince(size_t from, const std::string &field, const std::string &why)
{
    // Messages are read under the host's lock, as every reader of msgs in this file does. Entries
    // below SEV_ERRORMSG are skipped, and each leading severity word found in turn is stripped.
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    for (size_t k = from; k < h.msgs.size(); ++k) {
        if (h.msgs[k].sev < SEV_ERRORMSG) continue;
        std::string t = h.msgs[k].text;
        for (const char *w : {"ERROR: ", "WARNING: ", "NOTE: "})
            if (t.rfind(w, 0) == 0) t = t.substr(std::strlen(w));
        return field + ": " + t;
    }
    return why;
}

// Returns the index the next message will get. parse records it before lang_parse, so sentsince
// looks only at messages sent during that parse.
size_t nsent()
{
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    return h.msgs.size();
}

// Installs the statement context in the task and parses CLASS and MODEL
// with one parse state, calls aftermodel, then gives each ROC covariate list
// a parse state of its own, so that its slot 1 holds its own chain
// (items[0], then next), not the MODEL chain running on.
bool parse_lists(JobRun *run, RqStmt *cls, RqStmt *model, const std::vector<std::pair<RqStmt *, size_t>> &covs,
                 const std::function<bool(JobRun *, std::string *)> &aftermodel, std::string *error)
{
    // The statement root saved here is put back by ~JobRun or by job_build's refusal path. The
    // installed flag keeps job_prepare from saving the run's own link as the root.
    modlink_init();
    if (!run->installed) {
        run->savedroot = host().task.stmtroot;
        host().task.stmtroot = &run->link;
        run->installed = true;
    }
    // One pool per run serves every parse state; it is created only the first time.
    if (!run->parsepool) run->parsepool = poolnew("statements", nullptr);
    RqAlloc *pa = alloc_of(run->parsepool);
    // Installs a fresh parse state in the pool. It is called once before CLASS and MODEL, which
    // share that state, and again before each ROC covariate list.
    auto state = [&](const std::string &field) {
        if (zeffinstall(pa, nullptr, nullptr, nullptr)) return true;
        if (error) *error = field + ": no memory for the effect list";
        return false;
    };
    auto parse = [&](RqStmt *s, int slot, const LangOpts &o, const std::string &field, const std::string &text) {
        // A name with a dot (in.subcohort) is no name of the grammar: when
        // the data reads such a column under another name, that is said.
        for (size_t i = 0; i < text.size();) {
            // Words are runs of letters, digits, '_' and '.'. Only a word that has a dot and
            // starts with neither a digit nor a dot is checked, so "1.5" and ".5" pass untouched.
            // A non-empty answer from dataset_readas refuses the text before the grammar sees it.
            size_t j = i;
            while (j < text.size() && (std::isalnum(uint8_t(text[j])) || text[j] == '_' || text[j] == '.')) ++j;
            if (j == i) { ++i; continue; }
            const std::string w = text.substr(i, j - i);
            i = j;
            if (w.find('.') == std::string::npos || std::isdigit(uint8_t(w[0])) || w[0] == '.') continue;
            if (std::string as = dataset_readas(run->ds, w); !as.empty()) {
                if (error) *error = field + ": no variable \"" + w + "\" in " + run->job.data + " (its column " + w +
                                    " is read as " + as + ": name it so)";
                return false;
            }
        }
        size_t from = nsent();
        std::string why;
        // When the grammar refuses, the first error the parse sent is preferred over lang_parse's
        // own reason.
        if (lang_parse(&run->ctx, s, slot, o, field, text, &why)) return true;
        if (error) *error = sentsince(from, field, why);
        return false;
    };
    if (!state("model")) return false;
    if (cls) {
        LangOpts o;
        // The class text is the CLASS variable names joined by single spaces, parsed into slot 3
        // of the CLASS record.
        o.stmtkind = 2;
        o.dupstmt = true;
        std::string names;
        for (const JobClass &c : run->job.classes) names += (names.empty() ? "" : " ") + c.var;
        if (!parse(cls, 3, o, "class", names)) return false;
    }
    // A variable the parse took as continuous must be numeric: a character
    // one belongs under "class" (read as a number it has no value).
    int nchecked = 0;
    auto numeric = [&](const std::string &field) {
        const RqListSlot &vl = run->first()->info->slot[RQSLOT_CONT];
        for (; nchecked < vl.count; ++nchecked) {
            int v = static_cast<const int32_t *>(vl.items)[nchecked];
            if (v < 1 || size_t(v) > run->ds->vars.size() || run->ds->vars[size_t(v - 1)].type == 1) continue;
            if (error)
                *error = field + ": \"" + run->ds->names[size_t(v - 1)] +
                         "\" is a character variable; list it under \"class\" (a variable that \"class\" does not list must be numeric)";
            return false;
        }
        return true;
    };
    if (!parse(model, 3, LangOpts{}, "model", run->job.model) || !numeric("model")) return false;
    // aftermodel runs once MODEL is parsed and checked, and before any covariate list. When it
    // returns false, parse_lists stops and the error is whatever aftermodel wrote.
    if (aftermodel && !aftermodel(run, error)) return false;
    for (const auto &[stmt, i] : covs) {
        // The field names the job's ROC entry by its index, e.g. "roc[2].covariates" for
        // job.rocs[2]. Its text is the covariates joined by single spaces.
        std::string field = "roc[" + std::to_string(i) + "].covariates", text;
        for (const std::string &c : run->job.rocs[i].covariates) text += (text.empty() ? "" : " ") + c;
        if (!state(field) || !parse(stmt, RQSLOT_COVARS, LangOpts{}, field, text) || !numeric(field)) return false;
    }
    return true;
}

}  // namespace

bool job_build(const Job &job, JobRun *run, std::string *error,
               const std::function<bool(JobRun *, std::string *)> &aftermodel)
{
    std::string why;
    std::vector<std::string> numeric;  // the response's variables are numbers: text in them is refused
    numeric.reserve(4);
    // The time variable is always listed, and censor, freq and weight only when they are named.
    numeric.push_back(job.time);
    if (!job.censor.empty()) numeric.push_back(job.censor);
    if (!job.freq.empty()) numeric.push_back(job.freq);
    if (!job.weight.empty()) numeric.push_back(job.weight);
    DataSet *ds = dataset_load(job.data, &why, &numeric);
    if (!ds) {
        if (error) *error = "data: " + why;
        return false;
    }
    // The loader's notes are passed on before the job is checked, so they are shown even when the
    // check refuses the job.
    for (const std::string &n : ds->notes) host_note(n);
    // The run does not hold ds yet, so on refusal it is freed here.
    if (!job_check(job, ds, &why)) {
        dataset_free(ds);
        if (error) *error = why;
        return false;
    }
    run->job = job;
    // The censoring warning goes into the run's copy of the job, not into the caller's.
    if (std::string w = job_censwarn(job, ds); !w.empty()) run->job.warnings.push_back(w);
    run->ds = ds;
    run->scoreh = dataset_open(ds);
    Builder b{*run};
    b.add(job.procedure.c_str());  // slots 1 and 2 (continuous and CLASS variables) filled by the parse
    // A CLASS record exists only when classes are listed. Its null pointer tells parse_lists to
    // skip the class parse.
    RqStmt *cls = job.classes.empty() ? nullptr : b.add("CLASS");
    // FREQ and WEIGHT carry a one-element variable list in slot 1, which job_describe prints by
    // name.
    if (!job.freq.empty()) b.ints(b.add("FREQ")->info->slot[1], {b.var(job.freq)});
    if (!job.weight.empty()) b.ints(b.add("WEIGHT")->info->slot[1], {b.var(job.weight)});
    for (const JobEffect &e : job.effects) b.effect(e);
    std::vector<std::pair<RqStmt *, size_t>> covs;  // ROC covariate statements and their job index
    // rocstmt follows job order, whatever the chain order. For example, if rocs[0] is after the
    // model and rocs[1] before it, rocstmt[0] points at the ROC record that follows MODEL.
    run->rocstmt.assign(job.rocs.size(), nullptr);
    for (size_t i = 0; i < job.rocs.size(); ++i)
        if (job.rocs[i].before_model) {
            b.roc(job.rocs[i]);
            run->rocstmt[i] = b.tail;
            if (job.rocs[i].kind == JobRoc::COVARIATES) covs.emplace_back(b.tail, i);
        }
    RqStmt *model = b.add("MODEL");
    RqStmtInfo *mi = model->info;
    b.ints(mi->slot[RQSLOT_TIMEVAR], {b.var(job.time)});
    if (!job.censor.empty()) {
        b.ints(mi->slot[RQSLOT_CENSVAR], {b.var(job.censor)});
        b.dbls(mi->slot[RQSLOT_CENSVALS], job.censvals);
    }
    for (size_t i = 0; i < job.rocs.size(); ++i)
        if (!job.rocs[i].before_model) {
            b.roc(job.rocs[i]);
            run->rocstmt[i] = b.tail;
            if (job.rocs[i].kind == JobRoc::COVARIATES) covs.emplace_back(b.tail, i);
        }
    // These links are set before parse_lists installs run->link as the task's statement root and
    // parses into ctx.
    run->ctx.cur = nullptr;
    run->ctx.ds = dataset_handle(ds);
    run->frame.stmtctx = &run->ctx;
    run->link.frame = &run->frame;
    // On refusal, ctx is reset, so first() is null. The records stay owned by the run's vectors
    // but are no longer chained, and ds, scoreh and the pool are cleared, so the destructor frees
    // nothing twice.
    if (!parse_lists(run, cls, model, covs, aftermodel, error)) {
        // Nothing stays installed or loaded after a refusal.
        if (run->installed) host().task.stmtroot = run->savedroot;
        run->installed = false;
        if (run->parsepool) pooldel(run->parsepool);
        run->parsepool = nullptr;
        run->ctx = RqStmtCtx{};
        run->rocstmt.clear();
        dataset_free(run->ds);
        run->ds = nullptr;
        run->scoreh = nullptr;
        return false;
    }

    RocOptions &ro = run->use.ro;
    // Options are copied from the job, and then the output targets and times are filled in.
    // ro.times is set only when the job gave times or a main label, so a times list without
    // hastimes and without a label is not passed on.
    ro = job.ro;
    run->rocds = job.rocds.empty() ? nullptr : outds_target(job.rocds);
    run->aucds = job.aucds.empty() ? nullptr : outds_target(job.aucds);
    ro.rocds = run->rocds;
    ro.aucds = run->aucds;
    // The times are kept in run->dbls, so rt.times stays valid for the run's lifetime. An empty
    // list gives a null pointer with ntimes 0.
    auto *times = keep(run->dbls, std::make_unique<std::vector<double>>(job.times));
    RocTimes &rt = run->use.times;
    rt.label = job.mainlabel.empty() ? nullptr : b.str(job.mainlabel);
    rt.ntimes = int32_t(times->size());
    rt.times = times->empty() ? nullptr : times->data();
    ro.times = (job.hastimes || rt.label) ? &rt : nullptr;
    return true;
}

int job_prepare(JobRun *run, int (*handler)(ModInstance *))
{
    // Installs the statement root if job_build has not already done so, keeping the same
    // save-and-restore pairing as parse_lists.
    if (!run->installed) {
        run->savedroot = host().task.stmtroot;
        host().task.stmtroot = &run->link;
        run->installed = true;
    }
    ModInstance &mi = run->use.mi;
    mi.rocopt = &run->use.ro;
    // inited is set whatever rc is, so the destructor calls onterm after any handler call.
    int rc = handler(&mi);
    run->inited = true;
    // The procedure name is copied with truncation to the field, and its length is taken from the
    // copy.
    if (mi.proc) {
        ProcInfo &p = *mi.proc;
        std::snprintf(p.procname, sizeof p.procname, "%s", run->job.procedure.c_str());
        p.procnamelen = int32_t(std::strlen(p.procname));
    }
    if (mi.fit) {
        FitModel &f = *mi.fit;
        // The score data set is the handle opened in job_build, or a new handle on ds when that is
        // null. VELTA takes only ties; every other procedure takes dist, scale and logtime.
        f.scoreds = run->scoreh ? run->scoreh : dataset_handle(run->ds);
        if (run->job.procedure == "VELTA") f.ties = run->job.ties;
        else {
            f.dist = run->job.dist;
            f.scale = run->job.scale;
            f.logtime = run->job.logtime;
        }
    }
    // extravar is the FREQ variable's number, or 0 when there is no FREQ.
    mi.extravar = uint32_t(run->job.freq.empty() ? 0 : dataset_varnum(run->ds, run->job.freq));
    return rc;
}

namespace {

std::string kindname(int32_t t)
{
    switch (t) {
    case SRC_VELTA: return "VELTA";
    case SRC_TORVEXA: return "TORVEXA";
    case SRC_OTHER: return "other";
    // Any type other than the three named sources is printed as "foreign".
    default: return "foreign";
    }
}

const char *reqname(int32_t k)
{
    const ReqKindText *t = req_kindtext(k);
    // Kinds without a text entry print as "?".
    return t ? t->words : "?";
}

const char *methodname(uint32_t m)
{
    static const char *n[] = {"none", "Recursive", "IPCW", "KM", "NNE", "HZ"};
    // m is unsigned, so only 0..5 index the table, and anything larger prints "?".
    return m <= 5 ? n[m] : "?";
}

// The attribute lets the compiler check the arguments against the format. Each line is cut at 511
// characters before the newline is added.
void line(std::ostringstream &o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void line(std::ostringstream &o, const char *fmt, ...)
{
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    o << b << '\n';
}

}  // namespace

// Needs a run that job_build accepted, since it reads ds and the statement chain. It prints the
// statements, the sources from the module's three chains, the counts, every message the host
// holds, and the ROC options. verbose adds the onstmts result, the raw flags and the request
// chain.
std::string job_describe(JobRun *run, int stmtsrc, bool verbose)
{
    std::ostringstream o;
    ModInstance &mi = run->use.mi;
    const Job &j = run->job;
    line(o, "job %s: %s on %s (%lld observations, %d variables)", j.file.c_str(), j.procedure.c_str(),
         j.data.c_str(), static_cast<long long>(run->ds->nobs), run->ds->nvars);
    line(o, "statements:");
    for (RqStmt *s = run->first(); s; s = s->next) {
        std::string d;
        const RqStmtInfo *si = s->info;
        if (std::strcmp(s->word, "ROC") == 0) {
            // The variable slot holds one 1-based variable number.
            if (s->form & STMTF_VARIABLE) d = "variable " + std::string(run->ds->names[size_t(*static_cast<int32_t *>(si->slot[RQSLOT_VARNUM].items) - 1)]);
            else if (s->form & STMTF_COVARIATES) {
                d = "covariates";
                // Slot 1's items[0] holds the head of this statement's own effect chain, as
                // parse_lists arranges. A count of 0 means there is no list.
                for (const EffectNode *n = si->slot[1].count ? *static_cast<EffectNode **>(si->slot[1].items) : nullptr; n; n = n->next)
                    d.append(" ").append(n->name, size_t(n->namelen));
            } else {
                // The dot is written only when the library is non-empty: library "work" with
                // member "m1" prints "work.m1", and an empty library prints "m1".
                d = "stored model " + std::string(static_cast<const char *>(si->slot[RQSLOT_STORELIB].items), size_t(si->slot[RQSLOT_STORELIB].count));
                if (si->slot[RQSLOT_STORELIB].count) d += ".";
                d += std::string(static_cast<const char *>(si->slot[RQSLOT_STOREMEM].items), size_t(si->slot[RQSLOT_STOREMEM].count));
            }
            if (const char *l = static_cast<const char *>(si->slot[RQSLOT_LABEL].items)) d += std::string(" (label \"") + l + "\")";
        } else if (rq_iseffstmt(s)) {
            const RqEffStmtInfo *in = rq_effinfo(s);
            // Skips the 24-byte header to string 0: a length byte followed by that many
            // characters.
            const char *nm = reinterpret_cast<const char *>(in->names) + 24;
            static const char *kinds[] = {"?", "union", "collection", "spline", "poly", "lag"};
            int t = int(in->type);
            // A type outside 1..5 prints "?".
            d = std::string(nm + 1, size_t(uint8_t(nm[0]))) + " = " + (t >= 1 && t <= 5 ? kinds[t] : "?") + "(";
            for (int i = 0; i < in->vars.count; ++i)
                d += (i ? " " : "") + run->ds->names[size_t(in->vars.items[i] - 1)];
            d += ")";
            if (in->degree.given) d += " degree " + std::to_string(int(in->degree.value));
            if (in->pdegree.given) d += " degree " + std::to_string(int(in->pdegree.value));
            if (in->knotform == KNOTFORM_COUNT) d += " knots " + std::to_string(int(in->count));
            if (in->knots.count) d += " knot list of " + std::to_string(in->knots.count);
            if (s->flag28 & EFFSTF_NATURAL) d += " natural";
        } else if (std::strcmp(s->word, "MODEL") == 0) {
            d = j.time + (j.censor.empty() ? "" : "*" + j.censor) + " = " + j.model;
        } else if (s != run->first()) {
            // FREQ, WEIGHT: variable numbers; CLASS: the list its parse made
            const RqListSlot &vl = std::strcmp(s->word, "CLASS") == 0 ? run->first()->info->slot[RQSLOT_CLASS] : si->slot[1];
            for (int i = 0; i < vl.count; ++i)
                d += (i ? " " : "") + run->ds->names[size_t(static_cast<const int32_t *>(vl.items)[i] - 1)];
        } else {
            // Only the first record, the procedure statement, reaches this branch.
            d = "data=" + run->ds->name;
        }
        line(o, "  %-8s %s", s->word, d.c_str());
    }
    if (verbose) line(o, "onstmts result %d", stmtsrc);
    line(o, "sources:");
    int n = 0;
    // n counts entries over all three source chains, so "(none)" is printed only when every chain
    // is empty.
    for (VarSource *v = mi.varhead; v; v = v->next, ++n)
        line(o, "  data variable  %-20s %.*s", v->name ? v->name : "(no name)", v->desc ? int(v->desc->namelen) : 0,
             v->desc ? v->desc->name : "");
    for (SubsetSource *s = mi.subhead; s; s = s->next, ++n) {
        std::string cv;
        const RqStmtInfo *si = s->stmt ? s->stmt->info : nullptr;
        for (const EffectNode *e = (si && si->slot[1].count) ? *static_cast<EffectNode **>(si->slot[1].items) : nullptr; e; e = e->next)
            cv.append(" ").append(e->name, size_t(e->namelen));
        line(o, "  covariates     %-20s%s", s->name ? s->name : "(no name)", cv.c_str());
    }
    for (PredSource *p = mi.srchead; p; p = p->next, ++n)
        line(o, "  %-14s %-20s type %s", p->main ? "main model" : p->stored ? "stored model" : "subset",
             p->name ? p->name : "(no name)", kindname(p->type).c_str());
    if (n == 0) line(o, "  (none)");
    line(o, "counts: %d data-variable, %d stored-model, %d covariate ROC statements; worst severity %d", mi.nvarstmt,
         mi.nstorestmt, mi.nsubstmt, mi.severity);
    {
        Host &h = host();
        std::lock_guard<std::recursive_mutex> g(h.mu);
        // The heading is printed only when there are messages or step codes. Each message shows
        // its set and id.
        if (!h.msgs.empty() || !h.steprc.empty()) line(o, "messages:");
        for (const Msg &m : h.msgs) line(o, "  %d/%d %s", m.set, m.id, m.text.c_str());
        for (int c : h.steprc) line(o, "  step code %d", c);
    }
    const RocOptions &ro = run->use.ro;
    if (verbose)
        line(o, "ROC options: method %s, flags 0x%x (curves %d, AUC plot %d, difference plot %d, panel 2 %d)",
             methodname(ro.method), ro.flags, !!(ro.flags & ROCF_CURVES), !!(ro.flags & ROCF_AUCPLOT),
             !!(ro.flags & ROCF_DIFFPLOT), !!(ro.flags & ROCF_PANEL2));
    else
        line(o, "ROC options: method %s, curves %d, AUC plot %d, difference plot %d, panel 2 %d", methodname(ro.method),
             !!(ro.flags & ROCF_CURVES), !!(ro.flags & ROCF_AUCPLOT), !!(ro.flags & ROCF_DIFFPLOT),
             !!(ro.flags & ROCF_PANEL2));
    std::string times;
    if (ro.times)
        for (int i = 0; i < ro.times->ntimes; ++i) {
            char b[32];
            std::snprintf(b, sizeof b, "%s%g", i ? " " : "", ro.times->times[i]);
            times += b;
        }
    // The three label arguments print ` label "x"` together, and only when a label exists.
    line(o, "  times [%s]%s%s%s, time limit %g, seed %u, replicates %d, alpha %g, limits %d", times.c_str(),
         ro.times && ro.times->label ? " label \"" : "", ro.times && ro.times->label ? ro.times->label : "",
         ro.times && ro.times->label ? "\"" : "", ro.tlimit, ro.rocseed, ro.rocreps, ro.rocalpha, ro.clim);
    line(o, "  tables: AUC %d, AUCDiff %d, IAUC %d; data sets: ROC points %s, AUC %s; span %g%s", ro.auctab,
         ro.aucdifftab, ro.iauctab, ro.rocds ? run->rocds->member.c_str() : "-", ro.aucds ? run->aucds->member.c_str() : "-",
         ro.span, ro.spanround ? " rounded" : "");
    line(o, "  concordance: %s, standard errors %d, differences %d, seed %u, replicates %d, alpha %g",
         ro.conctype == 1 ? "Harrell" : ro.conctype == 2 ? "Uno" : "none", ro.concse, ro.concdiff, ro.concseed,
         ro.concreps, ro.concalpha);
    if (verbose) o << describe_chain(mi);
    return o.str();
}

std::string describe_chain(const ModInstance &mi)
{
    std::ostringstream o;
    // A null head means the chain has not been built. A lone REQ_NONE entry means it was built
    // with no request. Otherwise each request is printed, numbered from 1.
    if (!mi.reqhead) line(o, "request chain: not built yet (the first run builds it)");
    else if (mi.reqhead->kind == REQ_NONE && !mi.reqhead->next) line(o, "request chain: no request");
    else {
        line(o, "request chain:");
        int i = 0;
        for (const AnalysisReq *r = mi.reqhead; r; r = r->next)
            line(o, "  %d. %s (kind %d)%s%s method %s, times %d, replicates %d", ++i, reqname(r->kind), r->kind,
                 r->plot ? " plot" : "", r->outds ? " data set" : "", methodname(uint32_t(r->method)), r->ntimes, r->reps);
    }
    return o.str();
}

}  // namespace sh
