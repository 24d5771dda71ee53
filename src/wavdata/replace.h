// Writing a file whole: the one statement of how the WAV unit puts a file in place of
// another, private to the unit. It knows nothing of WAV; the caller gives the size and
// a function that writes the bytes.
//
// The rules
// 1. The name is opened for writing without truncating it, as any program would, so
//    that permissions and the kernel's protections (fs.protected_symlinks and
//    fs.protected_regular in sticky directories) judge whether it may be written at
//    all. A refusal is status -1 and touches nothing.
// 2. A name that does not exist is never opened: the new file is made in the name's own
//    directory (links are not followed for the last name) and named with an operation
//    that never replaces: the unnamed file linked in (linkat), or a named one renamed
//    with RENAME_NOREPLACE (linked, where the file system lacks it). Should the name
//    appear meanwhile (EEXIST), the save starts again with rule 1, so that whatever
//    was put there is judged by an open. The new file gets the mode and ACL of an ordinary create:
//    0666 less the umask, or as the directory's default ACL allows where it has one.
// 3. An existing regular file with one name is replaced: a new file is written in the
//    directory that holds it and renamed over it. Every rename replaces only an entry
//    checked, through the directory's descriptor and without following links, to be
//    the very file the open of rule 1 gave (same device and inode), once before the
//    replacement is made and again once it is complete. Reached through a symlink, the
//    directory is the link's target's. Where the entry is another file by the second
//    check (another save's, most often), the name is opened again as in rule 1, and
//    the complete replacement goes over the file that open gives if that file is the
//    entry and is like the old one (one name, same owner, group and mode); otherwise
//    the save starts again with rule 1. After 8 tries of either, it fails with -3 and
//    EAGAIN. The instant between the last check and the rename is left: only who may
//    change that directory's entries can use it, to have an entry of their own
//    replaced, which they could remove themselves.
// 4. It is written in place, through the descriptor of rule 1, only where the kernel
//    refuses a replacement or where one would change what the name designates: not a
//    regular file (a device, a FIFO), a name of an open file (/dev/stdout, /dev/fd/N),
//    other hard links, a mount point (a bind-mounted file), an append-only directory
//    (chattr +a, seen before anything is made), a sticky directory where the process
//    may not rename over the file, and any step of the replacement that fails with
//    EPERM, EACCES, ENOTSUP, EOPNOTSUPP or EROFS (a group the user is not in, an
//    attribute or an inode flag only a privileged process may set, a directory that
//    refuses new files). decide() is that one check. Any other failure (ENOMEM, EIO,
//    EMFILE, ENOSPC, EDQUOT, ...) is -3: the old file stays whole and nothing is left
//    beside it. For a new name, a refusal to create the file is -1, any other failure -3.
// 5. In place, the new size is reserved first without truncating (fallocate mode 0),
//    so that a full disk, a quota or a file-size limit fails before the first byte
//    (a file system that kept part of the space and grew the file is cut back to the
//    old size, which changes no old byte); then the bytes are overwritten from the start and the file is cut to its size.
//    A failure while writing in place (EIO part-way) can leave the old file changed.
// 6. The replacement is unnamed while written (O_TMPFILE) or, where the file system has
//    no unnamed files, named ".<name>.wavsave-<8 letters or digits>" (the name cut
//    short where the whole would be too long). It is 0600 from its creation; it gets
//    the old file's owner and group (the group alone where the process may not give
//    files away), extended attributes (ACLs among them) and the inode flags a user may
//    set (chattr's d A S s u c C t) before its first byte, and its mode (set-id and
//    sticky bits included) just before it is named. What is not carried: a file
//    capability (security.capability), which the kernel strips on any write anyway;
//    trusted.* attributes when the saving process is not privileged (CAP_SYS_ADMIN):
//    the kernel hides them from it, so its replacement goes without them; the
//    immutable and append-only flags, which refuse the open of rule 1.
// 7. Durability. Before the rename over an existing file, the replacement's data is
//    flushed (fdatasync), and the directory after it (fsync): a power loss at any
//    moment leaves the old file or the new one whole under the name, never a mix or an
//    empty file. A new name is not flushed: a power loss may leave it absent, empty or
//    short, and no other file is touched. An in-place write is not flushed either.
//    Where the directory's flush fails after the rename, the new file is in place but
//    the status is -3: it may not survive a power loss. The exception: a directory
//    the process may search but not read (0300 for its user) cannot be flushed, as
//    fsync needs it open for reading; the save then reports success with the rename
//    not flushed, and a power loss soon after may leave the old file under the name.
// 8. Leftovers. A killed save leaves at most a named replacement (unnamed files: only
//    when killed between naming and renaming). The next save of the same name by the
//    same user removes it, even while another user holds it open or locked: a save in
//    progress holds a write lock on its file (an open file description lock, which
//    needs the file open for writing), which no other user can take. Leftovers in a
//    directory the process may search but not read cannot be listed, so they stay
//    (with unnamed files, only a save killed between naming and renaming leaves one).
// The unit's descriptors are close-on-exec and never 0, 1 or 2, even when the caller
// closed one: text meant for a standard stream can never land in a file.
#ifndef MODIFREQ_WAVDATA_REPLACE_H
#define MODIFREQ_WAVDATA_REPLACE_H

#include <sys/types.h>

#include <functional>

namespace replace {

// openat, close-on-exec, resumed after a signal, its descriptor moved above 2.
int openFile(int dir, const char* path, int flags, mode_t mode = 0);

enum class Verdict { Replace, InPlace, Refuse };

// Why the verdict: the first of these that holds.
enum class Reason {
    None,          // nothing stands in the way: replaced
    NotRegular,    // a device, a FIFO, a socket
    OpenFileName,  // the name leads through /proc (/dev/stdout, /dev/fd/N)
    OtherLinks,    // more than one hard link
    MountPoint,    // a file bind-mounted over the name
    AppendOnly,    // the directory is append-only: no entry of it can be replaced
    Sticky,        // a sticky directory and another user's file
    Refused,       // a step failed with EPERM, EACCES, ENOTSUP, EOPNOTSUPP or EROFS
    Failed,        // a step failed with any other error: the old file is kept
};

struct Decision {
    Verdict verdict;
    Reason reason;
};

// What the kernel said of the file the open gave, its directory, and the step of the
// replacement that failed (err, an errno value; 0 while none did).
struct Facts {
    bool regular = true;
    bool openFileName = false;
    nlink_t links = 1;
    bool mountPoint = false;
    bool appendOnly = false;
    bool sticky = false;
    int err = 0;
};

// Replace, write in place or refuse (-3), by rule 4.
Decision decide(const Facts& facts);

// Writes the file `path` whole by the rules above: `write` puts the `size` bytes on the
// descriptor it is given (from offset 0) and returns false when a write fails; it may
// be called more than once, on a fresh file each time. Returns 1, -1 (the name cannot
// be opened or created) or -3 (a write, a flush or the replacement failed), with errno
// set to the system's reason when it is not 1.
int writeFile(const char* path, off_t size, const std::function<bool(int fd)>& write);

}  // namespace replace

#endif
