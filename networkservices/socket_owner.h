#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct sockaddr;
struct inet_diag_msg;

namespace brellix::network {

// A source address and port whose UDP sockets are to be listed, with the devices a socket there
// may be bound to (those that hold the address; a socket bound to another cannot send from it).
struct SharedPort {
  std::array<std::uint8_t, 16> address{};  // as IPv6 (an IPv4 one v4-mapped)
  bool isIpv4 = false;
  std::uint16_t port = 0;  // network order; 0: nothing to list
  std::vector<unsigned> devices;
};

// What a listing found at a port: the account of the sockets that could send from it, and
// whether a socket of another account was beside the first.
struct PortSockets {
  std::optional<std::uint32_t> uid;
  bool isOfSeveral = false;
  std::size_t found = 0;
  // Whether a socket at the port may have gone unshown: the kernel resumes a dump after a full
  // part by a count within a hash slot, so a socket closed in that slot meanwhile moves the next
  // one past the count. Set for the ports that share a slot with a socket at the end or start of
  // a part that may have been full, and for those that dump showed no socket at.
  bool isSplit = false;

  // Adds what another listing of the same port found (that of the other family).
  void add(const PortSockets& other);
};

// Lists the UDP sockets at a set of ports from the kernel's socket diagnostics (a
// NETLINK_SOCK_DIAG dump per family, opened at the first listing and kept). The kernel walks its
// whole table of UDP sockets for a dump, and shows each port's sockets as they were at one moment
// of the walk. Nothing is bound or sent to any socket. Move-only; one thread at a time.
class UdpSocketListing {
 public:
  UdpSocketListing() = default;
  ~UdpSocketListing();
  UdpSocketListing(UdpSocketListing&& other) noexcept;
  UdpSocketListing& operator=(UdpSocketListing&& other) noexcept;
  UdpSocketListing(const UdpSocketListing&) = delete;
  UdpSocketListing& operator=(const UdpSocketListing&) = delete;

  // Fills `found[i]` for `ports[i]` (one dump per family, once more on a new socket when one
  // fails; the ports a full dump part may have left a socket of out once more on their own, and
  // `isSplit` when that too may have); the failure's text, else empty. `onlyFamily` (AF_INET or
  // AF_INET6): the sockets of that family alone, for a listing whose dumps run on two threads at
  // once.
  [[nodiscard]] std::string list(std::span<const SharedPort> ports, std::span<PortSockets> found,
                                 int onlyFamily = AF_UNSPEC);

  // Up to this many ports, the kernel filters the sockets by port; beyond, every socket is
  // read and matched here, which costs less than a filter that long.
  static constexpr std::size_t kFilteredPorts = 64;

 private:
  struct Match;
  std::string listOnce(std::span<const SharedPort> ports, std::span<PortSockets> found,
                       int onlyFamily);
  std::string listFamily(int family, const Match& match, std::span<PortSockets> found);
  std::string open();
  std::string sendDump(int family, const std::vector<char>& filter, std::uint16_t port,
                       std::uint32_t sequence);
  std::string readDump(std::uint32_t sequence, const Match& match, std::span<PortSockets> found);
  static void markSplit(const Match& match, const std::vector<std::uint16_t>& nearEnds,
                        bool isAnyFull, const std::vector<std::size_t>& shownBefore,
                        std::span<PortSockets> found);
  void close();

  int descriptor_ = -1;
  std::uint32_t sequence_ = 0;
  std::unique_ptr<char[]> buffer_;  // where the dump is read, made at the first listing
};

// Asks the kernel's socket diagnostics (a NETLINK_SOCK_DIAG socket, opened at the first question
// and kept) which local account owns the other end of a TCP connection: the uid of the socket of
// this host whose local address is the connection's peer and whose peer is the connection's
// local address. Any connection may be asked about: one from another host has no such socket.
// The two ends may be of either family (an AF_INET6 socket reaches an AF_INET one through a
// v4-mapped address, and the kernel reports each end in its own family's layout), and the
// connecting socket may be bound to a device (the loopback device, or the one that holds its
// address). The kernel answers within the request, so a question never waits.
//
// The same is asked of a datagram: which local account owns the socket that holds its source
// address and port, the one that sent it while that one lives (a datagram carries no owner, so
// one whose socket has closed has none, unless another socket took its port since).
//
// Whether an address is this host's is judged from a list of the host's addresses, read once and
// again only after the kernel announced a change of an address or a device (an RTNETLINK
// subscription), so a question costs no address-list dump, whatever net.ipv4.ip_nonlocal_bind
// says.
//
// What a question costs does not depend on how a sender splits its traffic: one question names
// the socket whether or not it is bound to a device (it is asked on the device that holds the
// address), the loopback device's index and the host's addresses are kept, and the senders of
// many datagrams are asked in one request.
//
// Whether sockets of another account share a datagram's source port is learned from a listing of
// the sockets at that port made after the datagram was read (UdpSocketListing): a listing from
// before says nothing of a socket that joined the port since. A listing walks the kernel's whole
// table of UDP sockets; a receiver that must not wait for it lists beside its reading
// (PortLister) and asks only the lookups here (lookUpDatagrams).
//
// Nothing here binds or connects to another socket's address: what the kernel says of its
// sockets is all that is asked, so no datagram meant for another program is ever taken.
//
// Move-only; owns its netlink sockets. Not thread-safe: one thread asks.
class SocketOwnerQuery {
 public:
  // `uid` when the kernel named the owner of the connecting socket. Without it, `error` names
  // the call that failed and why; empty when the other end is no socket of an account (another
  // host's, or one closed and left to the kernel), which is no failure. `isLocal` when the other
  // end is a socket of this host, its owner known or not. A question whose answer was lost (a
  // full buffer, a failed send) is asked once more before it is answered with its failure.
  // `isUnlisted` when a datagram's source port could not be listed (its failure in `error`) or
  // was not, for want of time: it then names no account, whatever socket the kernel found.
  struct [[nodiscard]] Answer {
    std::optional<std::uint32_t> uid;
    bool isLocal = false;
    std::string error;
    bool isUnlisted = false;
  };

  SocketOwnerQuery();
  ~SocketOwnerQuery();
  SocketOwnerQuery(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery& operator=(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery(const SocketOwnerQuery&) = delete;
  SocketOwnerQuery& operator=(const SocketOwnerQuery&) = delete;

  // `peer` and `local`, the ends of an accepted connection, are both AF_INET or both AF_INET6
  // addresses with their ports.
  Answer ownerOf(const sockaddr& peer, const sockaddr& local);

  // The owner of the UDP socket that sent a datagram from `source` to `destination` (this
  // host's address and port it was sent to), both AF_INET or both AF_INET6: the account of the
  // socket that holds the source's address and port when asked. `isLocal` when the source is an
  // address of this host (isOfThisHost); another host's source is not asked about (the kernel
  // would answer for it with whichever local socket is bound to every address at that port), and
  // its answer has neither uid nor isLocal. No uid when the sockets that could have sent from
  // the source (bound to its address or to every address, on its device or none) are of more than
  // one account, as sockets that share a port with SO_REUSEADDR may be, or when the one listed
  // there is of another account than the one the kernel found a moment before. The port is
  // listed within the call, after the lookup: the listings take at most a twentieth of the
  // caller's time (kListingShareDivisor), in bursts of kListingBurst; beyond that, a datagram
  // names no account (`isUnlisted`).
  Answer ownerOfDatagram(const sockaddr& source, const sockaddr& destination);

  // The same for the datagrams of one receive call, in one request to the kernel and one read
  // of its answers, and one listing per family, whatever the number of sources; the host's
  // addresses are read at most once for the call.
  struct DatagramEnds {
    const sockaddr* source;
    const sockaddr* destination;
  };
  std::vector<Answer> ownersOfDatagrams(std::span<const DatagramEnds> datagrams);

  // The lookups of ownersOfDatagrams alone: an answer with a uid is settled only once its port
  // (`ports[i]`, with a port of 0 where no listing is needed) is listed, by a listing made after
  // this call (settle).
  struct Lookups {
    std::vector<Answer> answers;
    std::vector<SharedPort> ports;
  };
  Lookups lookUpDatagrams(std::span<const DatagramEnds> datagrams);
  // What a datagram counts for once its port was listed: the account the kernel found at its
  // source when no socket of another account was at the port, else none.
  static Answer settle(const Answer& lookedUp, const PortSockets& listed, const std::string& error);

  // Whether `address` is a loopback address or one of the host's own: only a socket of this
  // host can send from it. `error` names a failed reading of the host's addresses (the answer
  // is then from the list read before).
  bool isOfThisHost(const sockaddr& address, std::string& error);

 private:
  struct HostAddresses;
  struct Question;

  // Opens the netlink socket when it is not open; the failure's text, else empty.
  std::string open();
  // Asks the kernel every question at once, each about the socket with its ends bound to its
  // device (0: to none), and fills in each one's answer; those that failed are asked once more.
  void askAll(std::span<Question> questions);
  void askOnce(std::span<Question> questions);
  void readAnswers(std::span<Question> part);
  // The answer a question found, from the kernel's message about a socket.
  Answer answerOf(const Question& question, const inet_diag_msg& found) const;
  Answer datagramSender(const inet_diag_msg& found, const sockaddr& source) const;
  // The account the kernel names for a socket it found.
  Answer ownerNamed(const inet_diag_msg& found) const;
  // Asks on each device the socket at `peer` may be bound to, in turn until one finds it.
  Answer askOnEveryDevice(int protocol, const sockaddr& peer, const sockaddr& local);
  // The devices to ask on about a socket with the address `peer`: the loopback device for a
  // loopback address, else each device that holds the address; none for another host's
  // address (asked without a device). A question on a device finds both the sockets bound to
  // it and those bound to none.
  std::vector<unsigned> devicesFor(const sockaddr& peer, std::string& error);
  // Whether the kernel still names the account that made a connecting socket its process has
  // closed, while the socket is whole (older kernels report uid 0 for every such socket; every
  // kernel reports 0 for what is left once the close is acknowledged). Learned once, from a
  // loopback connection whose client socket is made for another account than root's (this
  // thread's file-system uid is another's for that one socket() call).
  bool keepsCreatorOfClosedSockets();
  void close();

  // A dump walks the kernel's whole table of UDP sockets, which another account can fill: the
  // listings made within ownersOfDatagrams take at most a twentieth of the time, in bursts of
  // kListingBurst at most. Beyond it, a datagram names no account.
  static constexpr std::chrono::milliseconds kListingBurst{50};
  static constexpr int kListingShareDivisor = 20;

  int descriptor_ = -1;
  std::uint32_t sequence_ = 0;
  std::unique_ptr<HostAddresses> addresses_;
  unsigned loopbackDevice_ = 0;  // 0 until read
  std::optional<bool> keepsCreator_;
  std::unique_ptr<UdpSocketListing> listing_;
  // What the listings may still take, as of budgetAt_.
  std::chrono::nanoseconds listingBudget_{kListingBurst};
  std::chrono::steady_clock::time_point budgetAt_;
  // Where the kernel's answers are read, made at the first question.
  std::unique_ptr<char[]> answers_;
};

// Lists the sockets at datagrams' source ports beside the thread that reads the datagrams, so
// that reading never waits for a walk of the host's socket table: the reader asks (request) and
// holds the datagrams; a round lists every port asked for before it began, and tells the reader
// (the `onDone` given, called on the lister's thread, which should only wake the reader) to take
// its results (takeResults). A round begins after the requests it answers, so it shows the
// sockets at each port as they were after its datagrams were read.
//
// Rounds run one after another while requests wait; each waits after the last for as long as
// that one took of the processor and at least kMinPause, so listing takes at most half of one
// core. A round whose last one took more processor time than kTwoThreadsAbove walks the kernel's
// table for each family at once, on two threads, so that a datagram waits for it about half as
// long. The thread is started at the first request and stopped and joined by the destructor.
// request and takeResults may be called from any thread.
class PortLister {
 public:
  struct Result {
    std::uint64_t ticket = 0;
    std::vector<PortSockets> found;    // by the ports of the request
    std::string error;                 // a listing that failed; then `found` says nothing
    std::chrono::nanoseconds took{0};  // the processor time the listing took
  };
  static constexpr std::chrono::milliseconds kMinPause{2};
  static constexpr std::chrono::milliseconds kTwoThreadsAbove{2};

  explicit PortLister(std::function<void()> onDone);
  ~PortLister();
  PortLister(const PortLister&) = delete;
  PortLister& operator=(const PortLister&) = delete;

  // The ticket of the request, which a later result carries.
  std::uint64_t request(std::vector<SharedPort> ports);
  std::vector<Result> takeResults();
  // Waits until every request made so far has its result, or `deadline`; whether they have.
  bool waitForResults(std::chrono::steady_clock::time_point deadline);

 private:
  void run(std::stop_token stop);

  std::function<void()> onDone_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any roundDone_;
  std::vector<std::pair<std::uint64_t, std::vector<SharedPort>>> requests_;
  std::vector<Result> results_;
  std::uint64_t nextTicket_ = 1;
  std::uint64_t answeredTicket_ = 0;  // every ticket up to this one has its result
  // Last: stopped and joined before the members above go.
  std::jthread thread_;
};

// Datagrams held until the listing of their source port is done (PortLister), so that reading
// never waits for a listing and a datagram counts for an account only when a listing made after
// it was read found no other account's socket at its port. A datagram of a source with held
// datagrams is held behind them whether its own port needs a listing or not, so that none
// overtakes another of its source.
//
// Bounded (Limits). A datagram that finds the hold full first lets the finished listings be
// taken, and the datagrams of earlier reads at the head whose listings are done go on with them
// (its own read's listing, asked for a moment ago, is not waited for). Past that, the
// oldest datagram of the holder that holds the most (in bytes when the bytes reach their bound,
// else in datagrams) goes on without its listing, naming no account (an answer that
// `isUnlisted`, whose error says why): a holder is the account the kernel found at a datagram's
// source. The newcomer's own holder gives up its oldest when it holds as much as that one or
// more, counting the newcomer, so an account's datagrams never make room for another's that
// holds less: one that floods holds its own place, whether from one socket or many, and in big
// datagrams or small. Older datagrams of the same source go before the one given up.
//
// Threads: one thread holds and releases; the lister calls `onListed` from its own thread when a
// round is done, which should only wake that thread to call releaseListed.
class DatagramHold {
 public:
  struct Datagram {
    std::string data;
    sockaddr_in from{};
    sockaddr_in destination{};
    SocketOwnerQuery::Answer lookedUp;
    std::uint64_t ticket = 0;  // the listing it waits for; 0: what it counts for is known
    std::size_t index = 0;     // its port in that listing's results
    int device = 0;            // the device it came in on (IP_PKTINFO), for an answer
  };
  // Hands one datagram on with what it counts for; it may clear the hold.
  using HandOn =
      std::function<void(const Datagram& datagram, const SocketOwnerQuery::Answer& answer)>;
  struct Limits {
    std::size_t datagrams = 32768;
    std::size_t bytes = 8 << 20;
    // A listing made within list() while the last took at most this processor time (0: none is).
    std::chrono::microseconds cheapListing{250};
  };
  // The limits of this build: the tests' build takes a lower count of datagrams from the test
  // setting CORVANE_DATAGRAM_HOLD_LIMIT, and lists every port beside the receiving thread when
  // CORVANE_LISTINGS_BESIDE is set (so that what it reads is held).
  static Limits limitsOfThisBuild();
  // How long a stop waits for listings, from its start: what is read at a stop waits for its
  // listing until then (releaseAll, listBefore), and counts for no account after.
  static constexpr std::chrono::milliseconds kCloseWait{1000};
  using Clock = std::chrono::steady_clock;

  DatagramHold(std::function<void()> onListed, HandOn handOn, Limits limits = limitsOfThisBuild());
  DatagramHold(const DatagramHold&) = delete;
  DatagramHold& operator=(const DatagramHold&) = delete;

  // Asks for a listing of `ports` (see PortLister::request): the ticket that hold takes.
  std::uint64_t request(std::vector<SharedPort> ports);
  // The listing of `ports` for the datagrams just read. While listings are cheap (the last one,
  // here or beside, took at most Limits::cheapListing of the processor: a busy host's delays do
  // not count), and those made here have taken at most
  // half of this thread's time) it is made within the call, after the read as the lister's
  // would be, so that no datagram waits for a hand-over to another thread and back: `ticket` is
  // then 0 and `result` holds it. Else it is asked of the lister (request), and `ticket` is what
  // hold takes. One listing answers every port of the call, each family in one dump.
  struct Listing {
    std::uint64_t ticket = 0;
    PortLister::Result result;
  };
  Listing list(std::vector<SharedPort> ports);
  // Whether datagrams of the source `from` are held (a later one of it must be held too).
  bool isHolding(const sockaddr_in& from) const;
  // Holds a datagram, making room as the class says while the bound is reached (`isOpen` false:
  // the receiver closed meanwhile, and nothing more is held).
  void hold(Datagram datagram, const std::function<bool()>& isOpen);
  // Hands on, in the order they were read, the held datagrams whose listings are done, at most
  // `maxHanded`, while `canGoOn` says so; `beforeFirst` is called before the first is handed on.
  // Whether it stopped at `maxHanded` with more to hand on (a long backlog goes in turns, so
  // that the socket is read between them).
  bool releaseListed(const std::function<bool()>& canGoOn,
                     const std::function<void()>& beforeFirst = {},
                     std::size_t maxHanded = SIZE_MAX);
  // Hands on every held datagram, each with its listing when that is done by `deadline`; those
  // without count for no account (`why`).
  void releaseAll(const std::string& why, const std::function<bool()>& canGoOn,
                  Clock::time_point deadline);
  // What a datagram counts for whose sender is asked at once (its handler needs it now): its
  // port, which `lookedUp` found a socket of an account at, listed beside this thread, waited for
  // until `deadline` at most; after that, it counts for no account (`why`).
  SocketOwnerQuery::Answer listBefore(const SocketOwnerQuery::Answer& lookedUp, SharedPort port,
                                      Clock::time_point deadline, const std::string& why);
  // Drops what is held and stops the lister.
  void clear();
  std::size_t size() const { return count_; }

 private:
  // A held datagram, by its place in the order of reading; one handed on out of turn (to make
  // room) stays as a gap until the head reaches it.
  struct Held {
    Datagram datagram;
    bool isGone = false;
  };
  // What one holder (an account, or none) holds, by places in the order of reading.
  struct Holder {
    std::deque<std::uint64_t> places;
    std::size_t bytes = 0;
  };

  static std::uint64_t sourceKey(const sockaddr_in& from) {
    return (std::uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
  }
  // The account the kernel found at the datagram's source, or one key for none.
  static std::uint64_t holderKey(const Datagram& datagram) {
    return datagram.lookedUp.uid ? std::uint64_t{*datagram.lookedUp.uid} : std::uint64_t{1} << 32;
  }
  void takeResults();
  bool isOverBound(std::size_t incomingBytes) const;
  // What a datagram counts for from its listing, or, when that is not done or not of a ticket
  // below `listedBefore`, nothing (`why`).
  SocketOwnerQuery::Answer answerOf(const Datagram& datagram, const std::string& why,
                                    std::uint64_t listedBefore = UINT64_MAX) const;
  // The place of the oldest datagram to give up for a newcomer of `holder` with `bytes`, or
  // none when the newcomer itself is to go on (its holder holds nothing).
  std::optional<std::uint64_t> placeToGiveUp(std::uint64_t holder, std::size_t bytes) const;
  // Hands on the datagram at `place` (older ones of its source first) without waiting for more,
  // with the listings of tickets below `ofThisRead`.
  void handOnAt(std::uint64_t place, const std::string& why, std::uint64_t ofThisRead);
  void handOnHead(const SocketOwnerQuery::Answer& answer);
  // Takes the datagram at `place` out of the hold.
  Datagram takeOut(std::uint64_t place);
  // Puts a holder into the ranking by what it holds, or takes it out (before a change).
  void rank(std::uint64_t key, const Holder& of);
  void unrank(std::uint64_t key, const Holder& of);

  std::function<void()> onListed_;
  HandOn handOn_;
  Limits limits_;
  std::deque<Held> held_;
  std::uint64_t firstPlace_ = 0;  // the place of held_.front()
  std::size_t count_ = 0;
  std::size_t heldBytes_ = 0;
  std::unordered_map<std::uint64_t, std::deque<std::uint64_t>> ofSource_;
  std::unordered_map<std::uint64_t, Holder> holders_;
  // The holders by what they hold (datagrams, bytes), to find the one that holds the most.
  std::set<std::pair<std::size_t, std::uint64_t>> byCount_;
  std::set<std::pair<std::size_t, std::uint64_t>> byBytes_;
  std::map<std::uint64_t, PortLister::Result> listed_;
  // The listings made within list(): what the last listing took (here or beside), and what
  // those made here may still take, as of budgetAt_.
  static constexpr std::chrono::milliseconds kListingBurst{10};
  UdpSocketListing listing_;
  std::chrono::nanoseconds lastListing_{0};
  std::chrono::nanoseconds listingBudget_{kListingBurst};
  Clock::time_point budgetAt_ = Clock::now();
  std::unique_ptr<PortLister> lister_;  // started at the first request
};

}  // namespace brellix::network
