#include "networkservices/network_servers.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <map>
#include <vector>

namespace brellix::network {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string describe(std::string_view call, std::uint16_t port, const error_code& ec) {
  std::string text(call);
  text += " 0.0.0.0:";
  text += std::to_string(port);
  text += ": ";
  text += ec.message();
  text += " (errno ";
  text += std::to_string(ec.value());
  text += ")";
  return text;
}

// Asio reports the socket layer's errno in the system category; anything else (a resolver or
// misc error) has no errno of its own.
int errnoOf(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ec.value() > 0 ? ec.value() : EIO;
  }
  return EIO;
}

std::string peerText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

struct EventLoop::Impl {
  asio::io_context context{1};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() = default;

std::size_t EventLoop::doEvents(std::chrono::milliseconds maxWait) {
  asio::io_context& context = impl_->context;
  if (context.stopped()) context.restart();
  // Keeps run_one_for waiting out its time when no socket is open.
  auto guard = asio::make_work_guard(context);
  std::size_t handled = context.run_one_for(maxWait);
  if (handled > 0) handled += context.poll();
  return handled;
}

void EventLoop::wake() {
  asio::post(impl_->context, [] {});
}

// ---------------------------------------------------------------------------------------------
// UDP

struct UdpServer::Impl : std::enable_shared_from_this<UdpServer::Impl> {
  Impl(asio::io_context& context, DataInHandler handler)
      : context(context), onDataIn(std::move(handler)), socket(context) {}

  void receive() {
    socket.async_receive_from(
        asio::buffer(buffer), sender,
        [self = shared_from_this(), generation = generation](
            const error_code& ec, std::size_t length) { self->received(generation, ec, length); });
  }

  void received(std::uint64_t ofGeneration, const error_code& ec, std::size_t length) {
    if (ofGeneration != generation || !socket.is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // A datagram error (an ICMP report of an earlier send, a truncation) ends no server.
      lastError = describe("recvfrom", localPort, ec);
    } else {
      deliver(length);
      // Drain what else is queued without a round through the loop for each datagram.
      for (int i = 0; i < 256 && socket.is_open() && ofGeneration == generation; ++i) {
        error_code readError;
        std::size_t more = socket.receive_from(asio::buffer(buffer), sender, 0, readError);
        if (readError) break;
        deliver(more);
      }
      if (ofGeneration != generation || !socket.is_open()) return;
    }
    receive();
  }

  void deliver(std::size_t length) {
    onDataIn(std::string_view(buffer.data(), length), peerText(sender.address()), sender.port());
  }

  int fail(std::string_view call, const error_code& ec) {
    lastError = describe(call, localPort, ec);
    error_code ignored;
    socket.close(ignored);  // the failure above is the one to report
    return errnoOf(ec);
  }

  asio::io_context& context;
  DataInHandler onDataIn;
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint sender;
  std::array<char, 65536> buffer{};
  std::uint16_t localPort = 0;
  std::string remoteHost;
  int receiveBufferSize = 0;
  std::string lastError;
  // Raised at each close so that a completion of the old socket is ignored.
  std::uint64_t generation = 0;
};

UdpServer::UdpServer(EventLoop& loop, DataInHandler onDataIn)
    : impl_(std::make_shared<Impl>(loop.impl_->context, std::move(onDataIn))) {}

UdpServer::~UdpServer() { (void)setActive(false); }  // closing cannot fail in a way to report

bool UdpServer::isActive() const { return impl_->socket.is_open(); }
std::uint16_t UdpServer::localPort() const { return impl_->localPort; }

std::uint16_t UdpServer::boundPort() const {
  error_code ec;
  if (!impl_->socket.is_open()) return 0;
  auto endpoint = impl_->socket.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

int UdpServer::setLocalPort(std::uint16_t port) {
  if (isActive()) {
    impl_->lastError = "set the local port " + std::to_string(port) + ": the server is active";
    return EISCONN;
  }
  impl_->localPort = port;
  return 0;
}

int UdpServer::setRemoteHost(const std::string& host) {
  impl_->remoteHost = host;
  return 0;
}

void UdpServer::setReceiveBufferSize(int bytes) { impl_->receiveBufferSize = bytes; }

int UdpServer::setActive(bool active) {
  Impl& impl = *impl_;
  if (!active) {
    if (impl.socket.is_open()) {
      ++impl.generation;
      error_code ec;
      impl.socket.close(ec);
      if (ec) {
        impl.lastError = describe("close", impl.localPort, ec);
        return errnoOf(ec);
      }
    }
    return 0;
  }
  if (impl.socket.is_open()) return 0;
  error_code ec;
  impl.socket.open(asio::ip::udp::v4(), ec);
  if (ec) return impl.fail("socket", ec);
  if (impl.receiveBufferSize > 0) {
    // Above the system's limit only a privileged process gets the size it asks for; others
    // keep what SO_RCVBUF grants, which is not an error.
    int size = impl.receiveBufferSize;
    if (::setsockopt(impl.socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) !=
        0) {
      impl.socket.set_option(asio::socket_base::receive_buffer_size(size), ec);
      if (ec) return impl.fail("setsockopt SO_RCVBUF", ec);
    }
  }
  impl.socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), impl.localPort), ec);
  if (ec) return impl.fail("bind", ec);
  impl.socket.non_blocking(true, ec);
  if (ec) return impl.fail("fcntl O_NONBLOCK", ec);
  ++impl.generation;
  impl.receive();
  return 0;
}

const std::string& UdpServer::lastError() const { return impl_->lastError; }

// ---------------------------------------------------------------------------------------------
// TCP

struct TcpServer::Impl : std::enable_shared_from_this<TcpServer::Impl> {
  struct Connection {
    explicit Connection(asio::io_context& context) : socket(context) {}
    asio::ip::tcp::socket socket;
    std::array<char, 8192> buffer{};
  };

  Impl(asio::io_context& context, ConnectionRequestHandler request, DataInHandler dataIn,
       DisconnectedHandler disconnected)
      : context(context),
        onConnectionRequest(std::move(request)),
        onDataIn(std::move(dataIn)),
        onDisconnected(std::move(disconnected)),
        acceptor(context) {}

  void accept() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(context);
    acceptor.async_accept(*socket,
                          [self = shared_from_this(), socket, generation = generation](
                              const error_code& ec) { self->accepted(generation, socket, ec); });
  }

  void accepted(std::uint64_t ofGeneration, const std::shared_ptr<asio::ip::tcp::socket>& socket,
                const error_code& ec) {
    if (ofGeneration != generation || !acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or a connection reset before accept: the listener goes on.
      lastError = describe("accept", localPort, ec);
      accept();
      return;
    }
    int id = nextId++;
    error_code peerError;
    auto peer = socket->remote_endpoint(peerError);
    if (peerError) {
      lastError = describe("getpeername", localPort, peerError);
      error_code ignored;
      socket->close(ignored);  // the peer has gone already
    } else if (connections.size() >= static_cast<std::size_t>(maxConnections)) {
      lastError = "accept 0.0.0.0:" + std::to_string(localPort) + ": connection from " +
                  peerText(peer.address()) + " closed, " + std::to_string(maxConnections) +
                  " connections are open";
      error_code ignored;
      socket->close(ignored);
    } else if (!onConnectionRequest(id, peerText(peer.address()), peer.port())) {
      error_code ignored;
      socket->close(ignored);
    } else if (acceptor.is_open() && ofGeneration == generation) {
      auto connection = std::make_shared<Connection>(context);
      connection->socket = std::move(*socket);
      connections.emplace(id, connection);
      read(id, connection);
    }
    if (acceptor.is_open() && ofGeneration == generation) accept();
  }

  void read(int id, const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer),
        [self = shared_from_this(), id, connection](const error_code& ec, std::size_t length) {
          self->readDone(id, connection, ec, length);
        });
  }

  void readDone(int id, const std::shared_ptr<Connection>& connection, const error_code& ec,
                std::size_t length) {
    auto it = connections.find(id);
    if (it == connections.end() || it->second != connection) return;  // closed meanwhile
    if (ec) {
      close(id, ec == asio::error::eof ? std::string("closed by the peer")
                                       : describe("recv", localPort, ec));
      return;
    }
    onDataIn(id, std::string_view(connection->buffer.data(), length));
    // The handler may have closed it.
    it = connections.find(id);
    if (it != connections.end() && it->second == connection) read(id, connection);
  }

  void close(int id, const std::string& reason) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    auto connection = it->second;
    connections.erase(it);
    error_code ignored;
    if (linger) connection->socket.set_option(asio::socket_base::linger(true, 5), ignored);
    connection->socket.close(ignored);  // nothing is sent, so a close error loses nothing
    onDisconnected(id, reason);
  }

  int fail(std::string_view call, const error_code& ec) {
    lastError = describe(call, localPort, ec);
    error_code ignored;
    acceptor.close(ignored);  // the failure above is the one to report
    return errnoOf(ec);
  }

  asio::io_context& context;
  ConnectionRequestHandler onConnectionRequest;
  DataInHandler onDataIn;
  DisconnectedHandler onDisconnected;
  asio::ip::tcp::acceptor acceptor;
  std::map<int, std::shared_ptr<Connection>> connections;
  int nextId = 1;
  std::uint16_t localPort = 0;
  bool linger = false;
  int maxConnections = kDefaultMaxConnections;
  std::size_t maxLineLength = kDefaultMaxLineLength;
  std::string lastError;
  std::uint64_t generation = 0;
};

TcpServer::TcpServer(EventLoop& loop, ConnectionRequestHandler onConnectionRequest,
                     DataInHandler onDataIn, DisconnectedHandler onDisconnected)
    : impl_(std::make_shared<Impl>(loop.impl_->context, std::move(onConnectionRequest),
                                   std::move(onDataIn), std::move(onDisconnected))) {}

TcpServer::~TcpServer() { (void)setListening(false); }  // closing cannot fail in a way to report

bool TcpServer::isListening() const { return impl_->acceptor.is_open(); }
std::uint16_t TcpServer::localPort() const { return impl_->localPort; }

std::uint16_t TcpServer::boundPort() const {
  error_code ec;
  if (!impl_->acceptor.is_open()) return 0;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

int TcpServer::setLocalPort(std::uint16_t port) {
  if (isListening()) {
    impl_->lastError = "set the local port " + std::to_string(port) + ": the server is listening";
    return EISCONN;
  }
  impl_->localPort = port;
  return 0;
}

int TcpServer::setLinger(bool linger) {
  impl_->linger = linger;
  return 0;
}

int TcpServer::config(std::string_view setting) {
  auto equals = setting.find('=');
  std::string_view name = setting.substr(0, equals);
  std::string_view value = equals == std::string_view::npos ? "" : setting.substr(equals + 1);
  long number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  bool isNumber = ec == std::errc() && end == value.data() + value.size() && number >= 1;
  if (name == "MaxLineLength" && isNumber) {
    impl_->maxLineLength = static_cast<std::size_t>(number);
    return 0;
  }
  if (name == "MaxConnections" && isNumber && number <= 65536) {
    impl_->maxConnections = static_cast<int>(number);
    return 0;
  }
  impl_->lastError = "config \"" + std::string(setting) + "\": unknown setting or bad value";
  return EINVAL;
}

std::size_t TcpServer::maxLineLength() const { return impl_->maxLineLength; }

int TcpServer::setListening(bool listening) {
  Impl& impl = *impl_;
  if (!listening) {
    if (!impl.acceptor.is_open()) return 0;
    ++impl.generation;
    for (auto& [id, connection] : impl.connections) {
      error_code ignored;
      connection->socket.close(ignored);  // the server is going away; nothing is sent
    }
    impl.connections.clear();
    error_code ec;
    impl.acceptor.close(ec);
    if (ec) {
      impl.lastError = describe("close", impl.localPort, ec);
      return errnoOf(ec);
    }
    return 0;
  }
  if (impl.acceptor.is_open()) return 0;
  error_code ec;
  impl.acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return impl.fail("socket", ec);
  // Lets a restarted listener bind while connections of its predecessor linger in TIME_WAIT;
  // a port that another socket listens on still fails with EADDRINUSE.
  impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return impl.fail("setsockopt SO_REUSEADDR", ec);
  impl.acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), impl.localPort), ec);
  if (ec) return impl.fail("bind", ec);
  impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return impl.fail("listen", ec);
  ++impl.generation;
  impl.accept();
  return 0;
}

void TcpServer::disconnect(int connectionId) { impl_->close(connectionId, "closed by the server"); }

std::size_t TcpServer::connectionCount() const { return impl_->connections.size(); }
const std::string& TcpServer::lastError() const { return impl_->lastError; }

}  // namespace brellix::network
