// Running a host as another user without touching the machine's accounts.
//
// The kernel lets root run a process under any uid; no account is needed for
// that. An OtherUser is such a uid, picked for one test process: the test
// starts its hosts through Command(), which is setpriv(1) to that uid. Where
// a case needs the account database to say something about the user (a
// home, /nonexistent, or no entry at all), it gives the hosts a database of
// its own: an AccountDatabase is a passwd and a group file in the test's
// temporary directory that libnss-wrapper serves to the hosts in place of
// the machine's. Nothing outside the test's directory changes.
//
//   std::string why;
//   std::optional<OtherUser> user = OtherUser::Pick(0, why);
//   if (!user) GTEST_SKIP() << why;
//   AccountDatabase accounts(env.root() + "/accounts");     // optional
//   accounts.Add(*user, env.root() + "/home");               // its home
//   if (!user->CanRun(LODERA_NAMESPACE_HOST, why, &accounts)) {
//     GTEST_SKIP() << why;                                   // not root, ...
//   }
//   std::vector<std::string> command = user->Command(&accounts);
//   command.push_back(LODERA_NAMESPACE_HOST);                // and its arguments
//
// The user's directories (the home above, say) are the test's to make and
// give it (chown to uid() and gid()); the database's directory must let the
// user pass. A program built in a checkout closed to other users (/root,
// mode 0700) is run as a copy in the test's tree:
//
//   auto host = ReachableByOthers(LODERA_NAMESPACE_HOST, env.root() + "/host", why);
//   if (!host || !user->CanRun(host->path, why, &accounts)) GTEST_SKIP() << why;
//   command.insert(command.end(), host->environment.begin(), host->environment.end());
//   command.push_back(host->path);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lodera::test {

class AccountDatabase;

class OtherUser {
 public:
  // A uid, with a gid of the same number, of this test process's own:
  // derived from the process id and `index` (0 to 15, for cases that need
  // several users), so that test processes running at once never share
  // one, in a range that accounts seldom use, and checked absent from the
  // machine's account database (uid and gid alike). The same process and
  // index give the same uid. Nothing when no such uid is found (`why` says
  // so).
  static std::optional<OtherUser> Pick(unsigned index, std::string& why);

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The name it has in an AccountDatabase: "lodera-user<index>".
  const std::string& name() const { return name_; }

  // Whether this machine lets the test run `program` as this user, decided
  // by trying it through Command(accounts): false, with the complaint in
  // `why`, when the test is not root (setpriv says so), the uid is outside
  // the user namespace's map, libnss-wrapper is missing or does not serve
  // the user's entry, or `program` lies in a directory closed to other
  // users (a checkout under /root). Does not start `program` itself.
  bool CanRun(const std::string& program, std::string& why,
              const AccountDatabase* accounts = nullptr) const;

  // The arguments that start a program as this user (real and effective
  // uid and gid, no supplementary groups), seeing `accounts` when given:
  // put the program and its arguments after them. The first is the path
  // of setpriv.
  std::vector<std::string> Command(const AccountDatabase* accounts = nullptr) const;

 private:
  OtherUser(uid_t uid, gid_t gid, std::string name)
      : uid_(uid), gid_(gid), name_(std::move(name)) {}
  uid_t uid_;
  gid_t gid_;
  std::string name_;
};

// A program as users other than root can start it.
struct ReachableProgram {
  std::string path;
  // Arguments to put before `path` in a command: "/usr/bin/env" and where
  // the copy's libraries are (LD_LIBRARY_PATH=...); none for the program
  // itself.
  std::vector<std::string> environment;
};

// `program` where users other than root can run it. When other users may
// pass every directory on the way to it and to each library it loads (as
// ldd(1) finds them), and may execute it and read the libraries, that is
// `program` itself. Otherwise (a checkout in a home closed to other users)
// it is a copy in `dir`, which is made, mode 0755, and whose parent must let
// other users pass: the program in it, the libraries it cannot reach in its
// lib/, found there through LD_LIBRARY_PATH. The system's libraries (the
// sanitizer runtimes among them) are reachable and not copied. Nothing, with
// the reason in `why`, when the copy cannot be made.
std::optional<ReachableProgram> ReachableByOthers(const std::string& program,
                                                  const std::string& dir, std::string& why);

// A passwd and a group file in `dir` (made when missing, readable by all),
// holding root's entries and those added; programs started with
// Environment() see them instead of the machine's database.
class AccountDatabase {
 public:
  explicit AccountDatabase(std::string dir);

  // Gives `user` an entry: its name, uid, gid and `home` (any text, e.g.
  // "/nonexistent"; the directory is not made), and a group of its own.
  // A user never added has no entry in this database.
  void Add(const OtherUser& user, const std::string& home);

  // env(1) arguments (NAME=VALUE) that make a program use this database.
  std::vector<std::string> Environment() const;

  const std::string& passwd_file() const { return passwd_; }
  const std::string& group_file() const { return group_; }

 private:
  void Write() const;
  std::string passwd_;
  std::string group_;
  std::string tsan_suppressions_;
  std::vector<std::string> passwd_lines_;
  std::vector<std::string> group_lines_;
};

}  // namespace lodera::test
