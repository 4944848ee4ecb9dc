// Item stores of the stand-in host: libraries (named folders), the store
// file of a member, its check, the services rqitemopen, rqitemread,
// rqitemclose and rqdeflib, a writer that builds a store in memory and saves
// it, and a dump of a store's tree.
//
// A library maps a name (compared without regard to case) to a folder; the
// default library is LOCAL. Store LIB.MEMBER is the file "member.kvstore"
// (the member name in lower case; letters, digits and '_' only) in the
// library's folder. The file (little-endian):
//
//   0   6 bytes   the store header bytes (abi/rqstore.h STOREHDR)
//   6   u16       format version, 2 (1: the same without the checksum)
//   8   u32       number of entries n (at least 1: entry 0 is the root)
//   12  u32       reserved, 0
//   16  u64       XXH3-64 of every byte of the file but these 8 (version 2)
//   24  n x 40    the entry table (version 1: at 16):
//        +0  u16 kind (ISKIND: 1 root, 4 directory, 16 item)
//        +2  u16 name length (1 to 255)
//        +4  u32 offset of the name in the file
//        +8  f64 creation date-time, seconds since 1970-01-01 UTC
//        +16 i32 first child (-1 none)
//        +20 i32 next sibling (-1 none)
//        +24 u64 offset of the data in the file
//        +32 u64 length of the data (0 for the root and directories)
//   then the names and the items' data, anywhere after the table.
//
// The file is mapped when the root is opened and checked (entries are
// decoded from the map as they are reached; the checksum is checked last): every offset
// and length inside the file, every index in range, each entry reached
// exactly once from the root (no cycles, none unreached), kinds consistent
// (the root only at 0, only the root and directories have children), names
// of 1 to 255 bytes and unique in their directory, then (version 2) the
// checksum: a store whose bytes changed is damaged. A failure is the status
// ISST_BADSTORE, and rqmsgrc's text for it names the file and the check.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sh {

// Libraries: name -> folder. The default library LOCAL is always there
// (its folder the current directory until set).
void store_libset(const std::string &name, const std::string &folder);
void store_libclear();                 // forget every library but LOCAL (back to ".")
// The file of store "LIB.MEMBER" (library may be empty: LOCAL); false with
// *error when the name is not of that form or the library is unknown.
bool store_path(const std::string &storename, std::string *path, std::string *error);
// The bytes of store "LIB.MEMBER", read as rqitemopen reads a store: a
// regular file only (a FIFO or a folder is refused, the open never waits),
// its layout and checksum checked. False with *error naming the file.
bool store_read(const std::string &storename, std::string *bytes, std::string *error);
int store_openhandles();               // entries open now (tests: none after a run)
// true: opens do not check the checksum (the fuzz target, so that damaged
// bytes still reach the readers); the writer always writes it.
void store_skipsum(bool skip);
// Writes the checksum of a version-2 file's bytes (tests that edit a file
// in place); other bytes are left as they are.
void store_reseal(std::string *bytes);

// Loads and checks a store file. False with *error "FILE: check".
bool store_check(const std::string &bytes, const std::string &file, std::string *error);

// Builds a store: entries under a parent (0 is the root), items with their
// bytes, then saves it in the layout above.
class StoreWriter {
public:
    explicit StoreWriter(const std::string &rootname, double created = 0);
    int dir(int parent, const std::string &name);
    int item(int parent, const std::string &name, const std::string &bytes);
    // The file's bytes; header: the six header bytes (tests write damaged ones).
    std::string bytes(const uint8_t *header = nullptr) const;
    bool save(const std::string &path, std::string *error) const;  // false: "cannot write PATH: reason"
    int find(int parent, const std::string &name) const;  // -1 when absent
    // The entry at a path of names joined by '/' ("Model/FitInfo/Parameters"), -1 when absent.
    int path(const std::string &p) const;
    void setdata(int entry, const std::string &bytes);   // an item's bytes
    const std::string &data(int entry) const;
    const std::string &name(int entry) const;
    void rename(int entry, const std::string &name);
    void drop(int entry);                                // out of its directory (with what is under it)
    std::vector<int> kids(int dir) const;                // the entries of a directory, in order
    void move(int entry, int dir);                       // into another directory, as its last entry
    // The writer of an existing store file's bytes; false with *error when it fails its check.
    static bool load(const std::string &bytes, StoreWriter *w, std::string *error);

private:
    struct Ent {
        int kind;
        std::string name, data;
        int parent;
        std::vector<int> kids;
    };
    std::vector<Ent> ents_;
    double created_;
    int add(int parent, int kind, const std::string &name, const std::string &data);
};

// Item bytes as the readers' format letters take them.
struct ItemBytes {
    std::string b;
    ItemBytes &i(int32_t v);                   // "i" / "l"
    ItemBytes &d(double v);                    // "d"
    ItemBytes &c(char v);                      // "c" / "b"
    ItemBytes &raw(const void *p, size_t n);   // counted "%db" / "%dc"
    ItemBytes &text(const std::string &s);     // a text: "i" length, then "*c"
    ItemBytes &ints(const int32_t *p, int n);  // "%di"
    ItemBytes &dbls(const double *p, int n);   // "%dd"
};

// The tree of a store file, one line per entry, items decoded as the layout
// reads them where their name is known, else shown as bytes. False with
// *error when the file cannot be read or fails its check.
bool store_dump(const std::string &path, std::string *out, std::string *error);

}  // namespace sh
