// Socket blocks: listening on TCP and UDP ports, sending to TCP and UDP peers, answering the peer
// that started the flow. The sockets themselves belong to the service's socket manager.

#include <memory>
#include <string>

#include "base/text.h"
#include "engine/blocks/common.h"
#include "engine/blocks/inflight.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "netio/netio.h"

namespace dororiruvi::blocks {

namespace {

// Logged by the blocks below whenever net_of() gives null.
constexpr char kNoNet[] = "сетевой модуль недоступен";

// Shared by the listening, sending and replying blocks. On input the format decides how bytes
// become the payload, on output how text becomes bytes.
FieldSpec format_field() {
  return FieldSpec{.key = "format",
                   .title = "Формат данных",
                   .type = "select",
                   .default_json = json_string("text"),
                   .options = {{"text", "текст"}, {"hex", "шестнадцатеричный"}, {"base64", "base64"}}};
}

// Port, address and data format of a listening block.
std::vector<FieldSpec> listen_fields(std::string default_port, std::string bind_hint = {}) {
  // The port default is JSON text, so "5000" without inner quotes is a number.
  return {FieldSpec{.key = "port", .title = "Порт", .type = "number", .default_json = std::move(default_port)},
          FieldSpec{.key = "bind",
                    .title = "Слушать на адресе",
                    .type = "text",
                    .placeholder = "все интерфейсы",
                    .hint = std::move(bind_hint)},
          format_field()};
}

// Appended to the TCP blocks only. TCP is a byte stream with no message boundaries of its own,
// while a UDP datagram already is one message.
void add_framing_fields(std::vector<FieldSpec>& fields) {
  fields.push_back(FieldSpec{.key = "framing",
                             .title = "Границы сообщений",
                             .type = "select",
                             .default_json = json_string("line"),
                             .options = {{"line", "по переводу строки"},
                                         {"delimiter", "по разделителю"},
                                         {"raw", "как пришло (без разбора)"}}});
  fields.push_back(FieldSpec{.key = "delimiter", .title = "Разделитель", .type = "text",
                             .default_json = json_string("\\n"),
                             .hint = "Один символ; из нескольких используется только первый",
                             .show_if = "framing=delimiter"});
}

// A blank address leaves just the colon and the port, such as ":5000", which stands for all
// interfaces. Spaces around a typed address are dropped.
std::string bind_addr(const engine::PropBag& bag) {
  return std::string(trim_space(engine::str(bag, "bind", ""))) + ":" + std::to_string(read_int(bag, "port", 0));
}

netio::Framing framing_of(const engine::PropBag& bag) {
  return netio::Framing{engine::str(bag, "framing", "line"), engine::unescape(engine::str(bag, "delimiter", "\\n"))};
}

// May return null, so each caller checks the result before using it.
netio::Manager* net_of(const Runtime& runtime) { return runtime.env().services().net.get(); }

// What a sending block sends: the payload or its own template, turned into bytes.
struct Payload {
  // Chooses between the message's payload and the block's own "data" text. The default choice is
  // passed in by the block: the sending blocks use the payload, the reply block its text.
  SourcedText text;
  std::string format;

  explicit Payload(const engine::PropBag& bag, SourceDefault source_default, std::string_view data_default)
      : text(bag, "data", source_default, data_default), format(engine::str(bag, "format", "text")) {}

  // Resolves the text for this message first and encodes it after, so values substituted into a
  // template are encoded too. The caller has to handle the error when the text doesn't fit the
  // format.
  Result<std::string> bytes(const Runtime& runtime, const Msg& msg) const {
    return engine::encode_data(text.of(runtime, msg), format);
  }
};

// Builds the message that starts a flow from a packet, which is left emptied. The reply function
// and the "from" variable are what SocketReply uses later in the flow.
Msg received(netio::Packet& packet, const std::string& format) {
  Msg msg = engine::new_msg(engine::decode_data(packet.data, format));
  // Must come after the decoding above, because it moves the bytes away. The payload holds the
  // decoded form and raw keeps the bytes as they arrived.
  msg.raw = std::make_shared<const std::string>(std::move(packet.data));
  msg.reply = std::move(packet.reply);
  msg.vars["from"] = std::move(packet.from);
  return msg;
}

// Common life of the two listening blocks: subscribe at start, cancel at stop.
class Listener : public engine::Block, public engine::Timed {
 public:
  Listener(const std::string& id, const engine::PropBag& bag) : id_(id), addr_(bind_addr(bag)),
        format_(engine::str(bag, "format", "text")) {}

  // Calls the virtual listen() here and not in the constructor, where the derived part would not
  // exist yet. On failure the block logs the reason and stays idle, holding no subscription.
  void start(Runtime& runtime) override {
    netio::Manager* net = net_of(runtime);
    if (net == nullptr) {
      runtime.log(LogLevel::Error, id_, kNoNet);
      return;
    }
    // The callback may outlive this run, so it holds the runtime weakly and has its own copies of
    // the id and format. It does not keep a stopped scenario alive, and a packet that comes after
    // the runtime is gone is dropped.
    std::weak_ptr<Runtime> weak = runtime.weak_from_this();
    auto on_packet = [weak, id = id_, format = format_](netio::Packet packet) {
      if (const auto rt = weak.lock()) rt->kick(id, received(packet, format));
    };
    auto cancel = listen(*net, std::move(on_packet));
    if (!cancel) {
      runtime.log(LogLevel::Error, id_, cancel.error().text());
      return;
    }
    // Keeps the cancel function so that stop() can end the subscription. It is reached only when
    // listening succeeded.
    cancel_.keep(std::move(*cancel));
  }

  void stop() override { cancel_.end(); }

  // The listening blocks have no inputs in their descriptions, so nothing is wired into them. The
  // message passes through unchanged.
  Outputs process(Runtime&, int, Msg& msg) override { return emit_on(0, std::move(msg)); }

 protected:
  // Opens the port for one protocol and returns the function that closes the subscription, or an
  // error. Called from start(), when addr_ and format_ are already set.
  virtual Result<netio::CancelFn> listen(netio::Manager& net, netio::PacketFn on_packet) = 0;
  const std::string id_;
  const std::string addr_;
  const std::string format_;

 private:
  CancelSlot cancel_;
};

// Adds framing to the common listener, so that the stream is cut into messages before on_packet
// sees them.
class TcpListen final : public Listener {
 public:
  TcpListen(const std::string& id, const engine::PropBag& bag) : Listener(id, bag), framing_(framing_of(bag)) {}

 private:
  Result<netio::CancelFn> listen(netio::Manager& net, netio::PacketFn on_packet) override {
    return net.listen_tcp(addr_, framing_, std::move(on_packet));
  }
  const netio::Framing framing_;
};

// Needs no settings beyond those of Listener, hence the inherited constructor.
class UdpListen final : public Listener {
 public:
  using Listener::Listener;

 private:
  Result<netio::CancelFn> listen(netio::Manager& net, netio::PacketFn on_packet) override {
    return net.listen_udp(addr_, std::move(on_packet));
  }
};

// Sends without holding up the worker: process() starts the operation and returns no output, and
// the completion emits later from another thread. Output 0 carries success or the reply, output 1
// the error text. InFlight keeps completions from acting once stop() has returned.
class TcpSend final : public engine::Block, public engine::Timed {
 public:
  TcpSend(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        host_(engine::str(bag, "host", "")),
        port_(read_int(bag, "port", 0)),
        payload_(bag, SourceDefault::Payload, ""),
        terminator_(engine::unescape(engine::str(bag, "terminator", ""))),
        wait_reply_(engine::boolean(bag, "waitReply", false)),
        timeout_(read_duration(bag, "timeout", 3000)),
        framing_(framing_of(bag)) {}

  // Needed for a restart: after close() no slot is given out until open() is called again.
  void start(Runtime&) override { in_flight_.open(); }
  // Cancels what is pending and then blocks until completions that already hold a pass have
  // finished.
  void stop() override { in_flight_.close(); }

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    netio::Manager* net = net_of(runtime);
    if (net == nullptr) {
      runtime.log(LogLevel::Error, id_, kNoNet);
      return {};
    }
    auto bytes = payload_.bytes(runtime, msg);
    // Text that can't be encoded ends the flow with a log entry. Output 1 is used only for
    // failures of the send itself.
    if (!bytes) {
      runtime.log(LogLevel::Error, id_, bytes.error().text());
      return {};
    }
    bytes->append(terminator_);
    // Reserve before sending, because the completion can run before send_tcp returns and needs a
    // slot to release. No slot means the block has been stopped, so nothing is sent.
    const auto slot = in_flight_.reserve();
    if (!slot) return {};
    std::string target = host_ + ":" + std::to_string(port_);
    // Taken after the terminator is added and before the bytes are moved into send_tcp, so the log
    // shows the full length: "ON" with \r\n counts as 4.
    const std::size_t size = bytes->size();
    // Captures copies of the settings and the message. The one pointer into the block, flight, is
    // touched only after the runtime has been locked.
    auto done = [weak = runtime.weak_from_this(), flight = &in_flight_, slot = *slot, id = id_, target,
                 size, copy = msg, format = payload_.format, wait = wait_reply_](netio::SendResult result) {
      const auto rt = weak.lock();
      if (!rt) return;
      // The pass has to live until the end of the lambda, since close() waits for it. It is
      // declared after rt, so it is released first, while the runtime is still held.
      const auto pass = flight->enter(slot);
      if (!pass) return;
      if (!result) {
        rt->log(LogLevel::Error, id, result.error().text());
        rt->emit(id, 1, engine::with_payload(copy, result.error().text()));
        return;
      }
      rt->log(LogLevel::Action, id, textf("TCP %s ← %d байт", target, size));
      // With no reply asked for, or none in the result, the incoming message goes on as it was.
      if (!wait || !*result) {
        rt->emit(id, 0, copy);
        return;
      }
      // Decode before the next line moves the bytes out. The reply is read with the same format
      // that encoded the request, and it replaces the payload of the copied message.
      Msg answer = engine::with_payload(copy, engine::decode_data(**result, format));
      answer.raw = std::make_shared<const std::string>(std::move(**result));
      rt->emit(id, 0, std::move(answer));
    };
    const auto await = wait_reply_ ? netio::AwaitReply::Yes : netio::AwaitReply::No;
    // The completion may already have run by now. Then its slot is gone and attach() drops the
    // cancel function; if stop() came in between, attach() calls it at once.
    in_flight_.attach(*slot, net->send_tcp(target, std::move(*bytes), await, timeout_, framing_, std::move(done)));
    return {};
  }

 private:
  const std::string id_;
  const std::string host_;
  const int port_;
  const Payload payload_;
  const std::string terminator_;
  const bool wait_reply_;
  const std::chrono::milliseconds timeout_;
  const netio::Framing framing_;
  InFlight in_flight_;
};

// send_udp gives its result straight away, so unlike TcpSend there is nothing to cancel at stop,
// and both outputs are returned directly from process().
class UdpSend final : public engine::Block {
 public:
  UdpSend(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        host_(engine::str(bag, "host", "")),
        port_(read_int(bag, "port", 0)),
        broadcast_(engine::boolean(bag, "broadcast", false)),
        payload_(bag, SourceDefault::Payload, "") {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    netio::Manager* net = net_of(runtime);
    if (net == nullptr) {
      runtime.log(LogLevel::Error, id_, kNoNet);
      return {};
    }
    const auto bytes = payload_.bytes(runtime, msg);
    if (!bytes) {
      runtime.log(LogLevel::Error, id_, bytes.error().text());
      return {};
    }
    std::string host = host_;
    // Broadcast only fills in a blank address, with the one that reaches all hosts of the local
    // network. An address the user typed, such as a subnet's own broadcast address, is kept.
    if (broadcast_ && trim_space(host).empty()) host = "255.255.255.255";
    const std::string target = host + ":" + std::to_string(port_);
    if (auto sent = net->send_udp(target, *bytes); !sent) {
      runtime.log(LogLevel::Error, id_, sent.error().text());
      // The error text becomes the payload, so the blocks on the error output can show or test it.
      return emit_on(1, engine::with_payload(msg, sent.error().text()));
    }
    runtime.log(LogLevel::Action, id_, textf("UDP %s ← %d байт", target, bytes->size()));
    return emit_on(0, std::move(msg));
  }

 private:
  const std::string id_;
  const std::string host_;
  const int port_;
  const bool broadcast_;
  const Payload payload_;
};

// Answers through the function that received() stored in the message, so it needs no address and
// works alike for TCP and UDP. It works only in a flow whose message still carries that function.
class SocketReply final : public engine::Block {
 public:
  SocketReply(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        payload_(bag, SourceDefault::Text, "OK"),
        terminator_(engine::unescape(engine::str(bag, "terminator", ""))) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    // Two checks are needed: the message may have no reply at all, or hold one whose function is
    // empty. Calling either would fail.
    if (!msg.reply || !*msg.reply) {
      runtime.log(LogLevel::Warn, id_, "сообщение пришло не из сети — отвечать некуда");
      return {};
    }
    auto bytes = payload_.bytes(runtime, msg);
    if (!bytes) {
      runtime.log(LogLevel::Error, id_, bytes.error().text());
      return {};
    }
    bytes->append(terminator_);
    // A failed answer ends the flow here with a log entry, since this block has no error output.
    if (auto sent = (*msg.reply)(*bytes); !sent) {
      runtime.log(LogLevel::Error, id_, "не удалось ответить: " + sent.error().text());
      return {};
    }
    // The sender's name is used only for the log, so a message without "from" is still answered
    // and logged with an empty one.
    const auto from = msg.vars.find("from");
    runtime.log(LogLevel::Action, id_,
                textf("ответ %d байт → %s", bytes->size(), from == msg.vars.end() ? std::string() : from->second));
    return emit_on(0, std::move(msg));
  }

 private:
  const std::string id_;
  const Payload payload_;
  const std::string terminator_;
};

// Built as a named value because the framing fields are appended to the list after it is made.
BlockTypeInfo tcp_listen_spec() {
  BlockTypeInfo s{.type = "tcp_listen",
         .title = "Приём TCP",
         .category = "trigger",
         .icon = "🔌",
         .accent = "#2dd4bf",
         .hint = "Служба слушает порт и запускает сценарий на каждое входящее сообщение",
         .inputs = 0,
         .outputs = {{"Данные", ""}},
         .fields = listen_fields("5000", "Пусто — принимать отовсюду")};
  add_framing_fields(s.fields);
  return s;
}

BlockTypeInfo udp_listen_spec() {
  return BlockTypeInfo{.type = "udp_listen",
              .title = "Приём UDP",
              .category = "trigger",
              .icon = "📻",
              .accent = "#a78bfa",
              .hint = "Принимает датаграммы, в том числе широковещательные",
              .inputs = 0,
              .outputs = {{"Данные", ""}},
              .fields = listen_fields("5001")};
}

// The order of the outputs fixes the port numbers used in TcpSend: 0 for the reply, 1 for the
// error. "data" is shown only while the source is the block's own text. The framing fields added
// at the end are handed to send_tcp together with the timeout.
BlockTypeInfo tcp_send_spec() {
  BlockTypeInfo s{.type = "tcp_send",
         .title = "Отправить TCP",
         .category = "action",
         .icon = "⇢",
         .accent = "#2dd4bf",
         .hint = "Подключается к устройству и отправляет данные, при необходимости дожидается ответа",
         .inputs = 1,
         .outputs = {{"Ответ", ""}, {"Ошибка", ""}},
         .fields = {FieldSpec{.key = "host", .title = "Адрес", .type = "text", .placeholder = "192.168.1.50"},
                    FieldSpec{.key = "port", .title = "Порт", .type = "number", .default_json = "5000"},
                    FieldSpec{.key = "source", .title = "Что отправить", .type = "select",
                              .default_json = json_string("payload"),
                              .options = source_options(SourceDefault::Payload)},
                    FieldSpec{.key = "data", .title = "Данные", .type = "textarea",
                              .placeholder = "можно подставлять {value}, {device}…", .show_if = "source=const"},
                    format_field(),
                    FieldSpec{.key = "terminator", .title = "Завершающие символы", .type = "text",
                              .default_json = json_string("\\r\\n"),
                              .hint = "Например \\r\\n; пусто — ничего не добавлять"},
                    FieldSpec{.key = "waitReply", .title = "Ждать ответ", .type = "bool", .default_json = "false"},
                    FieldSpec{.key = "timeout", .title = "Таймаут", .type = "duration", .default_json = "3000"}}};
  add_framing_fields(s.fields);
  return s;
}

// The outputs are numbered as UdpSend uses them, 0 for sent and 1 for failed. There is no
// terminator field, since the datagram itself marks the end of the data.
BlockTypeInfo udp_send_spec() {
  return BlockTypeInfo{.type = "udp_send",
              .title = "Отправить UDP",
              .category = "action",
              .icon = "⇛",
              .accent = "#a78bfa",
              .hint = "Отправляет датаграмму; с включённой рассылкой — всем в подсети",
              .inputs = 1,
              .outputs = {{"Отправлено", ""}, {"Ошибка", ""}},
              .fields = {FieldSpec{.key = "broadcast", .title = "Широковещательно", .type = "bool",
                                   .default_json = "false", .hint = "Адрес вида 255.255.255.255 или 192.168.1.255"},
                         FieldSpec{.key = "host", .title = "Адрес", .type = "text", .placeholder = "192.168.1.255"},
                         FieldSpec{.key = "port", .title = "Порт", .type = "number", .default_json = "5001"},
                         FieldSpec{.key = "source", .title = "Что отправить", .type = "select",
                                   .default_json = json_string("payload"),
                                   .options = source_options(SourceDefault::Payload)},
                         FieldSpec{.key = "data", .title = "Данные", .type = "textarea", .show_if = "source=const"},
                         format_field()}};
}

// Unlike the sending blocks, this one starts with its own text as the source and "OK" as that
// text, matching the defaults in the SocketReply constructor.
BlockTypeInfo socket_reply_spec() {
  return BlockTypeInfo{.type = "socket_reply",
              .title = "Ответить в сокет",
              .category = "action",
              .icon = "↩",
              .accent = "#4ade80",
              .hint = "Отвечает тому, кто прислал данные по TCP или UDP",
              .inputs = 1,
              .outputs = {{"Отправлено", ""}},
              .fields = {FieldSpec{.key = "source", .title = "Что отправить", .type = "select",
                                   .default_json = json_string("const"),
                                   .options = source_options(SourceDefault::Text)},
                         FieldSpec{.key = "data", .title = "Ответ", .type = "textarea",
                                   .default_json = json_string("OK"), .show_if = "source=const"},
                         format_field(),
                         FieldSpec{.key = "terminator", .title = "Завершающие символы", .type = "text",
                                   .default_json = json_string("\\r\\n")}}};
}

}  // namespace

// Each description must be paired with the class that reads its keys, because the two are linked
// only by matching strings.
void register_net_blocks(engine::BlockTypes& registry) {
  registry.register_type(tcp_listen_spec(), factory_of<TcpListen>());
  registry.register_type(udp_listen_spec(), factory_of<UdpListen>());
  registry.register_type(tcp_send_spec(), factory_of<TcpSend>());
  registry.register_type(udp_send_spec(), factory_of<UdpSend>());
  registry.register_type(socket_reply_spec(), factory_of<SocketReply>());
}

}  // namespace dororiruvi::blocks
