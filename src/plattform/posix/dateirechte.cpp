// The access rule on Linux: mode plus POSIX ACL (libacl), never through a link.
#include "dateirechte/dateirechte.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "plattform/stoerung.h"
#include "plattform/woerter.h"

namespace vtro::dateirechte {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

// Display form of accounts: "uid 1000 (alice)", "gid 100 (users)".
std::string Benutzer(uid_t uid) {
  // The name found points into puffer, so the text must be formatted before puffer goes out of
  // scope. A uid without an account, or a failed lookup, gives the bare number, e.g. "uid 1000";
  // the lookup can't turn into an error of its own.
  std::vector<char> puffer(16384);
  struct passwd pw {};
  struct passwd* gefunden = nullptr;
  if (getpwuid_r(uid, &pw, puffer.data(), puffer.size(), &gefunden) == 0 && gefunden != nullptr)
    return fmt::format("uid {} ({})", uid, gefunden->pw_name);
  return fmt::format("uid {}", uid);
}

std::string Gruppe(gid_t gid) {
  std::vector<char> puffer(16384);
  struct group gr {};
  struct group* gefunden = nullptr;
  // Same fallback as in Benutzer: both failure and "no such group" (return value 0, gefunden null)
  // end in the plain number.
  if (getgrgid_r(gid, &gr, puffer.data(), puffer.size(), &gefunden) == 0 && gefunden != nullptr)
    return fmt::format("gid {} ({})", gid, gefunden->gr_name);
  return fmt::format("gid {}", gid);
}

}  // namespace

namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The source is set to -1 so that only one of the two objects closes the descriptor. Declaring
  // the move also removes the copy constructor, which would lead to a second close.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns a libacl object.
class Acl {
 public:
  explicit Acl(acl_t a) : a_(a) {}
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  ~Acl() {
    if (a_ != nullptr) acl_free(a_);
  }
  acl_t get() const { return a_; }
  // For libacl calls that take acl_t*: acl_create_entry may move the object and then writes the
  // new address here. A value from get() taken before such a call must not be used afterwards.
  acl_t* adresse() { return &a_; }

 private:
  acl_t a_;
};

}  // namespace

namespace {

// An opened file or folder with the fstat result of that same descriptor. setzenAuf and pruefenAuf
// take type, owner and group from st, not from the path.
struct Geoeffnet {
  Fd fd;
  struct stat st;
  bool ordner() const { return S_ISDIR(st.st_mode); }
};

// Opens the path itself, never a link's target. The fd is the authority for everything that
// follows (owner, type, rights), so a path swapped meanwhile cannot redirect the change.
Ergebnis<Geoeffnet> oeffnen(const std::string& pfad) {
  struct stat vorab {};
  // The type is looked at before open, because merely opening a device or FIFO can have effects.
  // This answer is only a first filter; the one that counts comes from fstat below.
  if (::lstat(pfad.c_str(), &vorab) != 0) {
    Error ursache = SystemFehler(errno);
    return Error::Kette(fmt::format("Eigentuemer von {} nicht lesbar: {}", pfad, ursache.Text()), ursache);
  }
  if (S_ISLNK(vorab.st_mode)) return VerweisFehler(pfad);
  if (!S_ISREG(vorab.st_mode) && !S_ISDIR(vorab.st_mode))
    return Error(fmt::format("{} ist weder Datei noch Verzeichnis", pfad));
  // O_NOFOLLOW makes open fail with ELOOP if the last component has become a link since lstat.
  // O_NONBLOCK keeps open from hanging on a FIFO put there meanwhile, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(pfad.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, since later calls may overwrite it.
    const int e = errno;
    if (e == ELOOP) return VerweisFehler(pfad);
    Error ursache = SystemFehler(e);
    return Error::Kette(fmt::format("Eigentuemer von {} nicht lesbar: {}", pfad, ursache.Text()), ursache);
  }
  // From here g owns fd, so each return below closes it without further code.
  Geoeffnet g{Fd(fd), {}};
  if (::fstat(fd, &g.st) != 0) {
    Error ursache = SystemFehler(errno);
    return Error::Kette(fmt::format("Eigentuemer von {} nicht lesbar: {}", pfad, ursache.Text()), ursache);
  }
  // The type is tested again on the opened object, since the path may have been swapped between
  // lstat and open.
  if (!S_ISREG(g.st.st_mode) && !S_ISDIR(g.st.st_mode))
    return Error(fmt::format("{} ist weder Datei noch Verzeichnis", pfad));
  return g;
}

std::string procPfad(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Adds one entry to *acl. The qualifier is the address of a uid or gid for ACL_USER and ACL_GROUP,
// and null for tags that name no account. The bits of `rechte` are those of a mode digit: 6 = 4 +
// 2 gives read and write, but not execute.
Status eintragAnhaengen(acl_t* acl, acl_tag_t tag, const void* qualifier, unsigned rechte) {
  acl_entry_t e;
  acl_permset_t ps;
  if (acl_create_entry(acl, &e) != 0 || acl_set_tag_type(e, tag) != 0) return SystemFehler(errno);
  if (qualifier != nullptr && acl_set_qualifier(e, qualifier) != 0) return SystemFehler(errno);
  // The permission set belongs to the entry; it is emptied first so that exactly the bits of
  // `rechte` end up in it.
  if (acl_get_permset(e, &ps) != 0 || acl_clear_perms(ps) != 0) return SystemFehler(errno);
  if ((rechte & 4) != 0 && acl_add_perm(ps, ACL_READ) != 0) return SystemFehler(errno);
  if ((rechte & 2) != 0 && acl_add_perm(ps, ACL_WRITE) != 0) return SystemFehler(errno);
  if ((rechte & 1) != 0 && acl_add_perm(ps, ACL_EXECUTE) != 0) return SystemFehler(errno);
  if (acl_set_permset(e, ps) != 0) return SystemFehler(errno);
  return Ok();
}

// The rule as ACL: owner, root user and root group get `rechte`, nobody else anything.
Ergebnis<acl_t> regelBauen(uid_t eigentuemer, unsigned rechte) {
  // Room for six entries, the number used when the owner is not root. For an owner root the
  // ACL_USER entry is left out and five remain.
  Acl acl(acl_init(6));
  if (acl.get() == nullptr) return SystemFehler(errno);
  const uid_t root = 0;
  const gid_t rootGruppe = 0;
  // All entries are built before the loop runs, each result keeping its own error; the loop then
  // returns the first failure. The mask is needed because named entries exist, and it equals
  // `rechte` so that it takes nothing away from root or the root group.
  for (Status s : {eintragAnhaengen(acl.adresse(), ACL_USER_OBJ, nullptr, rechte),
                   eigentuemer != root ? eintragAnhaengen(acl.adresse(), ACL_USER, &root, rechte) : Ok(),
                   eintragAnhaengen(acl.adresse(), ACL_GROUP_OBJ, nullptr, 0),
                   eintragAnhaengen(acl.adresse(), ACL_GROUP, &rootGruppe, rechte),
                   eintragAnhaengen(acl.adresse(), ACL_MASK, nullptr, rechte),
                   eintragAnhaengen(acl.adresse(), ACL_OTHER, nullptr, 0)}) {
    if (!s) return s.error();
  }
  // Checks the list as a whole, e.g. that required entries are there and none is doubled. An errno
  // of 0 would read as success, so EINVAL stands in for it.
  if (acl_valid(acl.get()) != 0) return SystemFehler(errno == 0 ? EINVAL : errno);
  // Ownership passes to the caller: the wrapper is emptied below so that its destructor doesn't
  // free the returned object. setzenAuf puts it into an Acl of its own.
  acl_t fertig = acl.get();
  *acl.adresse() = nullptr;
  return fertig;
}

// One right of the three is enough: an entry with nothing but execute counts as granted.
bool gewaehrt(acl_permset_t ps) {
  return acl_get_perm(ps, ACL_READ) == 1 || acl_get_perm(ps, ACL_WRITE) == 1 ||
         acl_get_perm(ps, ACL_EXECUTE) == 1;
}

// Walks one ACL; `index` continues across the access and the default list.
Status eintraegePruefen(acl_t acl, const std::string& pfad, const struct stat& st, int& index) {
  acl_entry_t e;
  // The index goes up only when moving on to a next entry. With six entries in the access list
  // they are numbered 0 to 5, and the first entry of the default list is number 6 in an error
  // message.
  for (int wie = ACL_FIRST_ENTRY;; wie = ACL_NEXT_ENTRY, ++index) {
    const int r = acl_get_entry(acl, wie, &e);
    // The end of the list. An empty list, as libacl gives for a folder without a default ACL,
    // therefore passes.
    if (r == 0) return Ok();
    auto eintragFehler = [&](int nummer) {
      Error ursache = SystemFehler(nummer);
      return Error::Kette(fmt::format("ACL-Eintrag {} von {} nicht lesbar: {}", index, pfad, ursache.Text()),
                          ursache);
    };
    if (r < 0) return eintragFehler(errno);
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &ps) != 0) return eintragFehler(errno);
    std::string fremd;
    switch (tag) {
      // The owner is admitted, and the mask grants nothing by itself. The mask isn't applied to
      // other entries either: a foreign entry with rights is refused even if the mask cancels them
      // at present.
      case ACL_USER_OBJ:
      case ACL_MASK:
        break;
      case ACL_USER: {
        // acl_get_qualifier returns a separate copy that has to be freed, so the value is taken
        // out before acl_free.
        auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
        if (q == nullptr) return eintragFehler(errno);
        const uid_t uid = *q;
        acl_free(q);
        if (uid != 0 && uid != st.st_uid) fremd = Benutzer(uid);
        break;
      }
      case ACL_GROUP_OBJ:
        // The owning group is foreign unless it is gid 0, but that only matters if its entry
        // grants something. regelBauen gives it no rights, so a file of group 100 passes after
        // setzenAuf.
        if (st.st_gid != 0) fremd = Gruppe(st.st_gid);
        break;
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
        if (q == nullptr) return eintragFehler(errno);
        const gid_t gid = *q;
        acl_free(q);
        if (gid != 0) fremd = Gruppe(gid);
        break;
      }
      case ACL_OTHER:
        fremd = "other";
        break;
      default:
        // An unknown tag can't be judged, so it ends the check with an error instead of being
        // skipped.
        return eintragFehler(EINVAL);
    }
    if (!fremd.empty() && gewaehrt(ps))
      return Error(fmt::format(
          "{} ist fuer {} lesbar — erwartet sind {}", pfad, fremd, plattform::Woerter().Regel));
  }
}

Status setzenAuf(const Geoeffnet& g, const std::string& pfad, Modus modus) {
  // Of modus only the owner digit counts: 0640 gives (0640 >> 6) & 7 = 6, which regelBauen then
  // hands to the owner, root and the root group alike. Folders get 7 whatever modus says, since
  // they can't be entered without execute.
  const unsigned rechte = g.ordner() ? 7u : ((modus >> 6) & 7u);
  auto gebaut = regelBauen(g.st.st_uid, rechte);
  if (!gebaut) return Error::Kette(fmt::format("ACL fuer {} nicht baubar: {}", pfad, gebaut.error().Text()), gebaut.error());
  Acl acl(*gebaut);
  auto nichtSetzbar = [&](int nummer) {
    Error ursache = SystemFehler(nummer);
    return Error::Kette(fmt::format("Rechte auf {} nicht setzbar: {}", pfad, ursache.Text()), ursache);
  };
  // A nonzero answer is taken as an errno and reported like a failed change, before anything on
  // the file has been altered.
  if (const int e = plattform::StoerungFragen("rechte", pfad)) return nichtSetzbar(e);
  // fchmod first: it drops setuid/setgid/sticky; the ACL then sets the permission bits.
  if (::fchmod(g.fd.get(), (g.ordner() ? 0700 : (modus & 0700))) != 0) return nichtSetzbar(errno);
  // Must come after fchmod. On a file with an extended ACL, chmod writes the group digit into the
  // mask, so a later fchmod with 0600 would set the mask to 0 and cancel the entries for root and
  // the root group.
  if (acl_set_fd(g.fd.get(), acl.get()) != 0) return nichtSetzbar(errno);
  // libacl has no fd call for the default ACL; /proc/self/fd names exactly the opened inode.
  if (g.ordner() && acl_set_file(procPfad(g.fd.get()).c_str(), ACL_TYPE_DEFAULT, acl.get()) != 0)
    return nichtSetzbar(errno);
  return Ok();
}

Status pruefenAuf(const Geoeffnet& g, const std::string& pfad) {
  auto nichtLesbar = [&](int nummer) {
    Error ursache = SystemFehler(nummer);
    return Error::Kette(fmt::format("Rechte auf {} nicht lesbar: {}", pfad, ursache.Text()), ursache);
  };
  int index = 0;
  {
    // The inner block frees the access ACL before the default one is read; index lives outside it
    // because the numbering goes on.
    Acl zugriff(acl_get_fd(g.fd.get()));
    if (zugriff.get() == nullptr) return nichtLesbar(errno);
    if (Status s = eintraegePruefen(zugriff.get(), pfad, g.st, index); !s) return s;
  }
  if (g.ordner()) {
    // Entries of the default ACL are inherited by whatever is created in the folder later, so a
    // foreign one there is refused just like one in the access ACL.
    Acl vorgabe(acl_get_file(procPfad(g.fd.get()).c_str(), ACL_TYPE_DEFAULT));
    if (vorgabe.get() == nullptr) return nichtLesbar(errno);
    if (Status s = eintraegePruefen(vorgabe.get(), pfad, g.st, index); !s) return s;
  }
  return Ok();
}

}  // namespace

Status Setzen(const std::string& pfad, Modus modus) {
  auto g = oeffnen(pfad);
  if (!g) return g.error();
  return setzenAuf(*g, pfad, modus);
}

Status Pruefen(const std::string& pfad) {
  auto g = oeffnen(pfad);
  if (!g) return g.error();
  return pruefenAuf(*g, pfad);
}

namespace {
// Setting and checking share one descriptor, so the check reads back the very inode that was
// changed, even if the path names another one by then.
Status setzenUndPruefen(const std::string& pfad, Modus modus) {
  auto g = oeffnen(pfad);
  if (!g) return g.error();
  if (Status s = setzenAuf(*g, pfad, modus); !s) return s;
  return pruefenAuf(*g, pfad);
}
}  // namespace

Status Absichern(const std::string& pfad, Modus modus) {
  struct stat st {};
  // Only a missing path counts as nothing to do. Other lstat failures go on to oeffnen, which
  // meets them again and words the error.
  if (::lstat(pfad.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  return setzenUndPruefen(pfad, modus);
}

Status AnlegenUndAbsichern(const std::string& ordner, Modus modus) {
  auto nichtAnlegbar = [&](Error ursache) {
    return Error::Kette(fmt::format("Verzeichnis {} nicht anlegbar: {}", ordner, ursache.Text()), ursache);
  };
  // Every prefix from the root down; existing ones are left as they are.
  for (std::size_t pos = 0;;) {
    // For "/a/b" the search starts at 1 and yields "/a", then "/a/b" with pos at npos, which ends
    // the loop. In "/a//b" the prefix "/a/" ends in a slash and is skipped, as is a lone "/".
    pos = ordner.find('/', pos + 1);
    const std::string teil = ordner.substr(0, pos);
    // New folders start with 0700, so nobody but the owner gets in before the ACL is set. EEXIST
    // says only that the name is taken, possibly by a file or a link; for the last component that
    // is sorted out by lstat below.
    if (!teil.empty() && teil.back() != '/' && ::mkdir(teil.c_str(), 0700) != 0 && errno != EEXIST)
      return nichtAnlegbar(SystemFehler(errno));
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(ordner.c_str(), &st) != 0) return nichtAnlegbar(SystemFehler(errno));
  if (S_ISLNK(st.st_mode)) return VerweisFehler(ordner);
  if (!S_ISDIR(st.st_mode)) return nichtAnlegbar(SystemFehler(ENOTDIR));
  // Only the last folder gets the rule; parents created on the way keep the 0700 from mkdir.
  return setzenUndPruefen(ordner, modus);
}

Status EigentuemerPruefen(const std::string& pfad) {
  struct stat st {};
  if (::lstat(pfad.c_str(), &st) != 0) {
    // A path that isn't there has no foreign owner. ENOTDIR, a component on the way that is no
    // folder, is treated the same.
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    Error ursache = SystemFehler(errno);
    return Error::Kette(fmt::format("Eigentümer von {} nicht lesbar: {}", pfad, ursache.Text()), ursache);
  }
  if (S_ISLNK(st.st_mode)) return VerweisFehler(pfad);
  // Accepted owners are root and the effective user of this process. Any other ends in
  // ErrFremderEigentuemer, which callers can tell apart by type from a failed lookup.
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return Ok();
  ErrFremderEigentuemer f{pfad, Benutzer(st.st_uid)};
  std::string text = f.Text();
  return Error::Mit(std::move(f), std::move(text));
}

namespace {

// Who besides root, the root group and the owner may change the folder's entries: the first
// such trustee by the access ACL (named entries through the mask), empty when nobody.
Ergebnis<std::string> fremderSchreiber(const std::string& ordner, const struct stat& st) {
  acl_t acl = acl_get_file(ordner.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return SystemFehler(errno);
    // A file system without ACLs: the permission bits alone.
    if (st.st_mode & S_IWOTH) return std::string("other");
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return Gruppe(st.st_gid);
    return std::string();
  }
  struct Eintrag {
    acl_tag_t tag;
    bool schreiben;
    std::string wer;  // empty: admitted
  };
  // Entries are collected first and judged afterwards, because the mask may come after the named
  // users it limits.
  std::vector<Eintrag> eintraege;
  // Stays true if the list has no mask entry, as in an ACL that only mirrors the mode bits; the
  // group entry then counts as it stands.
  bool maskeSchreiben = true;
  acl_entry_t e;
  for (int wie = ACL_FIRST_ENTRY;; wie = ACL_NEXT_ENTRY) {
    const int r = acl_get_entry(acl, wie, &e);
    if (r <= 0) break;
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &ps) != 0) continue;
    const bool schreiben = acl_get_perm(ps, ACL_WRITE) == 1;
    std::string wer;
    if (tag == ACL_MASK) {
      maskeSchreiben = schreiben;
      continue;
    }
    if (tag == ACL_USER) {
      auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
      if (q != nullptr) {
        if (*q != 0 && *q != st.st_uid) wer = Benutzer(*q);
        acl_free(q);
      }
    } else if (tag == ACL_GROUP) {
      auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
      if (q != nullptr) {
        if (*q != 0) wer = Gruppe(*q);
        acl_free(q);
      }
    } else if (tag == ACL_GROUP_OBJ) {
      if (st.st_gid != 0) wer = Gruppe(st.st_gid);
    } else if (tag == ACL_OTHER) {
      wer = "other";
    }
    eintraege.push_back({tag, schreiben, std::move(wer)});
  }
  acl_free(acl);
  for (const auto& x : eintraege) {
    // Example: user 1000 with rwx under a mask of r-x can't write and is passed over, whereas
    // eintraegePruefen would refuse that entry. Other with write is reported whatever the mask
    // says.
    if (x.wer.empty() || !x.schreiben) continue;
    // The mask limits every entry but the owner's and other's.
    if (x.tag != ACL_OTHER && !maskeSchreiben) continue;
    return x.wer;
  }
  return std::string();
}

}  // namespace

Status OrdnerSchutzPruefen(const std::string& ordner) {
  // The owner comes first: fremderSchreiber admits the folder's owner without question, which is
  // only right once that owner is known to be root or the process's own user.
  if (Status s = EigentuemerPruefen(ordner); !s) return s;
  struct stat st {};
  auto nichtLesbar = [&](int nummer) {
    Error ursache = SystemFehler(nummer);
    return Error::Kette(fmt::format("Rechte auf {} nicht lesbar: {}", ordner, ursache.Text()), ursache);
  };
  if (::lstat(ordner.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return nichtLesbar(errno);
  }
  if (S_ISLNK(st.st_mode)) return VerweisFehler(ordner);
  // Only an entry's owner may rename or remove it in a sticky folder (as in /tmp).
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX)) return Ok();
  auto wer = fremderSchreiber(ordner, st);
  // Reduces the error to its number so that it gets the same wording as a failed lstat; EIO is
  // used if it carries no Systemfehler.
  if (!wer) return nichtLesbar(wer.error().Als<Systemfehler>() ? wer.error().Als<Systemfehler>()->nummer : EIO);
  if (!wer->empty()) return FremdBeschreibbarFehler(ordner, *wer);
  return Ok();
}

}  // namespace vtro::dateirechte
