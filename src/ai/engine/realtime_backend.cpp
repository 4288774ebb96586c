#include "ai/engine/realtime_backend.h"

#include <algorithm>

#include "ai/engine/connect.h"
#include "ai/engine/connection.h"
#include "ai/engine/session_task.h"
#include "base/log.h"
#include "core/call_stats.h"
#include "runtime/select.h"

namespace kelvaron::ai {
namespace {

constexpr Duration confirmation_limit = 5s;
constexpr size_t audio_capacity = 512;
constexpr size_t event_capacity = 64;

constexpr std::string_view greeting_instruction =
    "Tu engages la conversation. Prononce maintenant, à voix haute et EXACTEMENT mot pour mot, ce message d'accueil, "
    "sans rien ajouter ni reformuler, puis attends la réponse de la personne :";

/// One session on its way up. Whatever it has opened closes with it.
class Setup {
 public:
  Setup(const Dialect& dialect, const BackendConfig& config, const AiSessionRequest& request)
      : dialect_(dialect), config_(config), request_(request) {}

  Task<AiResult<>> connect(Endpoint endpoint) {
    auto socket = co_await runtime::timeout(
        config_.connect_timeout, connect_ai_websocket(std::move(endpoint.url), std::move(endpoint.bearer_key)));
    if (!socket) {
      const uint64_t seconds = base::whole_seconds(config_.connect_timeout);
      co_return fail(AiError{AiError::Kind::Connect, fmt::format("timeout de connexion ({} s)", seconds)});
    }
    if (!*socket) co_return fail(socket->error());
    connection_ = start_connection(std::move(**socket), dialect_);
    co_return {};
  }

  Task<std::vector<core::ToolDeclaration>> declare_tools(net::HttpClient http) {
    std::vector<core::ToolDeclaration> tools = builtin_declarations(request_);
    if (request_.proxy) {
      const ProxyToolClient client(std::move(http), *request_.proxy, config_.tool_timeout);
      std::vector<core::ToolDeclaration> declared = co_await proxy_declarations(client);
      std::vector<std::string> names(declared.size());
      std::ranges::transform(declared, names.begin(), &core::ToolDeclaration::name);
      proxy_tools_ = std::make_unique<ProxyTools>(client, std::move(names));
      std::ranges::move(declared, std::back_inserter(tools));
    } else if (!request_.tools.empty()) {
      LOG_WARN(log_target_, "tools inline sans proxy_url: ignorés (l'exécution requiert le proxy)",
               {"call_id", call_id_});
    }
    co_return tools;
  }

  Task<AiResult<>> configure(std::string message, std::string model) {
    const Dialect::Texts& texts = dialect_.texts;
    const size_t prompt_bytes = request_.objectives ? request_.objectives->size() : 0;
    LOG_INFO(log_target_, texts.setup_sent, {"call_id", call_id_}, {"model", model}, {"prompt_bytes", prompt_bytes});
    core::CallStats::global().record_prompt_bytes(prompt_bytes);
    if (!co_await connection_.writer.send(std::move(message))) {
      co_return fail(AiError{AiError::Kind::Setup, std::string(texts.setup_unsendable)});
    }

    if (co_await runtime::timeout(confirmation_limit, connection_.setup_confirmed.wait())) {
      LOG_DEBUG(log_target_, texts.setup_confirmed, {"call_id", call_id_});
      co_return {};
    }
    const std::string_view outcome = request_.setup_fatal ? "FATAL (entrant)" : "on continue";
    LOG_WARN(log_target_, fmt::format("{}, {}", texts.setup_timeout, outcome), {"call_id", call_id_});
    if (request_.setup_fatal) co_return fail(AiError{AiError::Kind::Setup, std::string(texts.setup_timeout)});
    co_return {};
  }

  Task<> send_first_message() {
    const auto greeting = base::non_blank(request_.first_message);
    if (!greeting) co_return;
    const std::string prompt = fmt::format("{}\n\"{}\"", greeting_instruction, *greeting);
    greeted_ = co_await connection_.writer.send(dialect_.prompt(prompt));
    if (!greeted_) LOG_WARN(log_target_, "envoi du first_message impossible", {"call_id", call_id_});
  }

  AiSession start_session() {
    const Instant now = runtime::now();
    auto [caller_sender, caller_receiver] = runtime::channel<media::AudioFrame>(audio_capacity);
    auto [agent_sender, agent_receiver] = runtime::channel<media::AudioFrame>(audio_capacity);
    auto [event_sender, event_receiver] = runtime::channel<AiEvent>(event_capacity);
    AiSession session{
        .caller_audio = std::move(caller_sender),
        .agent_audio = std::move(agent_receiver),
        .events = std::move(event_receiver),
        .transcript = std::make_shared<base::Guarded<Transcript>>(Transcript(now)),
        .tool_log = std::make_shared<ToolCallLog>(),
    };
    runtime::spawn(run_session({
        .links = {.dialect = &dialect_,
                  .call_id = call_id_,
                  .writer = std::move(connection_.writer),
                  .events = std::move(event_sender),
                  .tool_log = session.tool_log,
                  .playout_clock = request_.playout_clock,
                  .release_reason = session.release_reason,
                  .ended = session.ended},
        .caller_audio = std::move(caller_receiver),
        .server_events = std::move(connection_.server_events),
        .agent_audio = std::move(agent_sender),
        .transcript = session.transcript,
        .started = now,
        .ttft_threshold_ms = config_.ttft_threshold_ms,
        .hold_caller_audio = greeted_,
        .watchdog = SilenceWatchdog(config_, now),
        .watchdog_armed = !request_.arm_on_first_audio,
        .builtin_tools = BuiltinTools(request_),
        .proxy_tools = std::move(proxy_tools_),
    }));
    return session;
  }

 private:
  Task<std::vector<core::ToolDeclaration>> proxy_declarations(ProxyToolClient client) const {
    if (!request_.tools.empty()) {
      LOG_INFO(log_target_, "tools inline déclarés au setup (listing proxy sauté)", {"call_id", call_id_},
               {"tools", request_.tools.size()});
      co_return request_.tools;
    }
    auto listed = co_await client.list_proxy_tools(call_id_);
    if (!listed) {
      LOG_WARN(log_target_, "liste tools proxy échouée; aucun tool proxy déclaré", {"call_id", call_id_},
               {"error", listed.error()});
      co_return {};
    }
    LOG_INFO(log_target_, "tools proxy déclarés au setup", {"call_id", call_id_}, {"tools", listed->size()});
    co_return std::move(*listed);
  }

  const Dialect& dialect_;
  const BackendConfig& config_;
  const AiSessionRequest& request_;
  const std::string& call_id_ = request_.call_id;
  const std::string_view log_target_ = dialect_.log_target;
  Connection connection_;
  std::unique_ptr<ProxyTools> proxy_tools_;
  bool greeted_ = false;
};

}  // namespace

Task<AiResult<AiSession>> RealtimeBackend::open_session(AiSessionRequest request) const {
  const BackendConfig& settings = config();
  const std::string key = base::non_blank(request.api_key).value_or(std::string(base::trim(settings.api_key)));
  if (key.empty()) co_return fail(AiError{AiError::Kind::Config, fmt::format("{} absente", dialect_.key_variable)});
  const std::string model = base::non_blank(request.model).value_or(settings.model);
  const auto& stand_in = settings.endpoint_override;

  Setup setup(dialect_, settings, request);
  CO_TRY(co_await setup.connect(stand_in ? Endpoint{.url = *stand_in} : endpoint(key, model)));
  const auto tools = co_await setup.declare_tools(http_);
  CO_TRY(co_await setup.configure(setup_message(request, model, tools), model));
  co_await setup.send_first_message();
  co_return setup.start_session();
}

}  // namespace kelvaron::ai
