// One IMAP client session: the state of a connection (not authenticated,
// authenticated, selected), the commands, and the answers they give. A
// session runs one command at a time, on whichever worker takes it; the
// connection hands it complete commands and sends what it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/imap/imap_mime.h"
#include "internal/imap/imap_store.h"

namespace imap {

// What every session of a server shares.
struct ServerShared {
  bool loginWithoutTls = false;  // LOGIN and AUTHENTICATE on plain connections too
  bool tlsAvailable = false;     // STARTTLS can be offered
  std::size_t maxLiteral = 64u << 20;
  std::string passwordFile;

  // Failed logins by client address: each one delays the answer of the
  // next attempt from that address (up to a cap), and the counts are
  // logged.
  std::mutex failMutex;
  struct Failures {
    std::uint32_t count = 0;
    std::int64_t last = 0;
  };
  std::unordered_map<std::string, Failures> failures;
  int failureDelayMs(const std::string& address);
  void recordFailure(const std::string& address);
  void recordSuccess(const std::string& address);
};

struct ConnectionInfo {
  std::string peer;  // "addr:port"
  std::string address;
  bool loopback = false;
  bool tls = false;
};

// What a command leaves for the connection to do.
struct Reply {
  std::string out;
  int delayMs = 0;        // send after this long (a failed login)
  bool close = false;     // close after sending
  bool startTls = false;  // start TLS after sending
};

class Session {
 public:
  Session(ServerShared* shared, ConnectionInfo info);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string greeting();
  // A whole command; or, while wantsLine(), the next line (AUTHENTICATE's
  // answer, IDLE's DONE).
  void command(const std::string& text, Reply* reply);
  bool wantsLine() const { return waiting_ != Waiting::None; }
  bool idling() const { return waiting_ == Waiting::Idle; }
  // While idling: what changed in the selected folder since it was told.
  void idleUpdate(Reply* reply);
  // The selected folder's directory, for the watch on its index ("" when none).
  std::string selectedDir() const { return selected_ ? selected_->dir : std::string(); }
  void tlsStarted() { info_.tls = true; }
  // Runs (on any thread, briefly) when this process changes the folder the
  // session has selected: the connection's cue to tell an idling client.
  void setChangeHandler(std::function<void()> handler) { onChange_ = std::move(handler); }
  const std::string& user() const { return user_; }
  // A session logged in as user with root, with folder selected read-only,
  // without a login or a folder on disk: for the command parser's fuzz
  // target, which reaches the commands of the selected state this way.
  void enterSelectedForFuzzing(const std::string& root, const std::string& dir, FolderState folder);

 private:
  enum class State { NotAuthenticated, Authenticated, Selected, Logout };
  enum class Waiting { None, Authenticate, Idle };

  struct Selected {
    std::string name, dir;
    bool readOnly = false;
    // The folder as the client knows it: the snapshot of the index that
    // every session of the folder shares, or this session's own copy where
    // its view differs (notes gone that it has not been told of yet, a
    // \Seen it set).
    std::shared_ptr<const FolderState> shared;
    std::unique_ptr<FolderState> own;
    const FolderState& view() const { return own ? *own : *shared; }
    FolderState& edit() {
      if (!own) own = std::make_unique<FolderState>(*shared);
      return *own;
    }
    // The keywords the client was told of (FLAGS): a keyword new to the
    // folder is told again.
    Keywords toldKeywords;
    std::int64_t indexStamp = -1;  // size and time of the index when last read
    // The search result saved by SEARCH RETURN (SAVE), as UIDs in ascending
    // order: what "$" names until the folder is closed.
    std::vector<std::uint32_t> saved;
    // This process's changes to the folder, heard while it is selected.
    std::shared_ptr<void> listener;
    // The folder's directory, which its letters are read beneath (-1: by path).
    int letterFd = -1;
    Selected() = default;
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;
    ~Selected() { StoreCloseFolderFd(letterFd); }
  };

  void dispatch(const std::string& tag, const std::string& name, bool uid, class Args& a, Reply* r);
  bool secure() const { return info_.tls || info_.loopback; }
  bool loginAllowed() const { return secure() || shared_->loginWithoutTls; }
  std::string capabilities() const;
  void login(const std::string& tag, const std::string& user, const std::string& pass, Reply* r);
  void authenticatePlain(const std::string& tag, const std::string& b64, Reply* r);
  bool mailboxDir(const std::string& name, std::string* dir, std::string* why);

  void cmdList(const std::string& tag, Args& a, bool lsub, Reply* r);
  void cmdStatus(const std::string& tag, Args& a, Reply* r);
  void cmdSelect(const std::string& tag, Args& a, bool readOnly, Reply* r);
  void cmdFetch(const std::string& tag, Args& a, bool uid, Reply* r);
  void cmdStore(const std::string& tag, Args& a, bool uid, Reply* r);
  void cmdSearch(const std::string& tag, Args& a, bool uid, Reply* r);
  void cmdCopy(const std::string& tag, Args& a, bool uid, bool move, Reply* r);
  void cmdExpunge(const std::string& tag, Args& a, bool uid, Reply* r);
  void cmdAppend(const std::string& tag, Args& a, Reply* r);
  void cmdCreate(const std::string& tag, Args& a, Reply* r);
  void cmdDelete(const std::string& tag, Args& a, Reply* r);
  void cmdRename(const std::string& tag, Args& a, Reply* r);
  void cmdSubscribe(const std::string& tag, Args& a, bool on, Reply* r);

  // Reads the selected folder again and tells the client what changed:
  // new notes (EXISTS), flags (FETCH), and, when expunges may be told,
  // notes gone (EXPUNGE).
  void refresh(Reply* r, bool mayExpunge);
  // The FLAGS list of a note of the folder f.
  static std::string flagList(const NoteInfo& n, const FolderState& f);
  // FLAGS and PERMANENTFLAGS, when the folder has keywords the client was
  // not told of (or always).
  void tellFlags(Reply* r, bool always);
  // A keyword as the folder already spells it (keywords match without
  // regard to case).
  std::string folderKeyword(const std::string& k) const;
  // The message of a note, CRLF line ends; one kept for the next item.
  // With headerOnly, only the letter's header is read (and kept).
  bool message(std::uint32_t uid, const std::string** text, const MimePart** root, bool headerOnly);
  // Removes the notes marked \Deleted (of the set, when given).
  void expunge(Reply* r, const std::vector<struct SeqRange>* uids);
  bool resolveSet(const std::string& text, bool uid, std::vector<std::size_t>* indexes);

  ServerShared* shared_;
  ConnectionInfo info_;
  State state_ = State::NotAuthenticated;
  Waiting waiting_ = Waiting::None;
  std::string waitingTag_;
  bool rev2_ = false;  // ENABLE IMAP4rev2
  std::string user_, root_;
  std::unique_ptr<Selected> selected_;
  std::function<void()> onChange_;
  // Listens to the selected folder (when a change handler is set).
  void listen();
  // The one message kept.
  std::uint32_t cachedUid_ = 0;
  std::string cachedDir_;
  std::string cachedText_;
  std::unique_ptr<MimePart> cachedRoot_;
  bool cachedHeaderOnly_ = false;
};

}  // namespace imap
