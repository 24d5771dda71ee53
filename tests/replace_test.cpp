// decide(), the one check of the rules of saving (rule 4 of replace.h): what the kernel
// said of a file and its directory, and the error of a failed step, to replace, write in
// place or refuse, with the first reason that holds. The unit's replace.cpp is compiled
// into this program, as the shared library exports only WavData.
#include "replace.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using replace::Facts;
using replace::Reason;
using replace::Verdict;

Facts with(void (*change)(Facts&)) {
    Facts f;
    change(f);
    return f;
}

TEST(ReplaceDecide, EachFactGivesItsVerdictAndReason) {
    const struct {
        const char* name;
        Facts facts;
        Verdict verdict;
        Reason reason;
    } cases[] = {
        {"nothing in the way", Facts{}, Verdict::Replace, Reason::None},
        {"a device", with([](Facts& f) { f.regular = false; }), Verdict::InPlace,
         Reason::NotRegular},
        {"/dev/stdout", with([](Facts& f) { f.openFileName = true; }), Verdict::InPlace,
         Reason::OpenFileName},
        {"two names", with([](Facts& f) { f.links = 2; }), Verdict::InPlace, Reason::OtherLinks},
        {"a mount point", with([](Facts& f) { f.mountPoint = true; }), Verdict::InPlace,
         Reason::MountPoint},
        {"append-only", with([](Facts& f) { f.appendOnly = true; }), Verdict::InPlace,
         Reason::AppendOnly},
        {"sticky", with([](Facts& f) { f.sticky = true; }), Verdict::InPlace, Reason::Sticky},
        {"EPERM", with([](Facts& f) { f.err = EPERM; }), Verdict::InPlace, Reason::Refused},
        {"EACCES", with([](Facts& f) { f.err = EACCES; }), Verdict::InPlace, Reason::Refused},
        {"ENOTSUP", with([](Facts& f) { f.err = ENOTSUP; }), Verdict::InPlace, Reason::Refused},
        {"EROFS", with([](Facts& f) { f.err = EROFS; }), Verdict::InPlace, Reason::Refused},
        {"EIO", with([](Facts& f) { f.err = EIO; }), Verdict::Refuse, Reason::Failed},
        {"ENOSPC", with([](Facts& f) { f.err = ENOSPC; }), Verdict::Refuse, Reason::Failed},
        {"EDQUOT", with([](Facts& f) { f.err = EDQUOT; }), Verdict::Refuse, Reason::Failed},
        {"ENOMEM", with([](Facts& f) { f.err = ENOMEM; }), Verdict::Refuse, Reason::Failed},
        {"EMFILE", with([](Facts& f) { f.err = EMFILE; }), Verdict::Refuse, Reason::Failed},
        // What needs no replacement at all goes in place whatever failed on the way.
        {"a device, EIO", with([](Facts& f) { f.regular = false, f.err = EIO; }), Verdict::InPlace,
         Reason::NotRegular},
        {"two names, ENOMEM", with([](Facts& f) { f.links = 2, f.err = ENOMEM; }), Verdict::InPlace,
         Reason::OtherLinks},
        // A failure is judged before what was seen of the entry, which may be unknown.
        {"a mount point, EIO", with([](Facts& f) { f.mountPoint = true, f.err = EIO; }),
         Verdict::Refuse, Reason::Failed},
        {"sticky, EACCES", with([](Facts& f) { f.sticky = true, f.err = EACCES; }),
         Verdict::InPlace, Reason::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const replace::Decision d = replace::decide(c.facts);
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.reason, c.reason);
    }
}

}  // namespace
