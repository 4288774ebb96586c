#include "sip/registration.h"

#include "base/log.h"
#include "base/text.h"
#include "runtime/select.h"
#include "sip/allowlist.h"
#include "sip/event_bus.h"
#include "sip/nat.h"
#include "sip/stack/digest.h"
#include "sip/trunk.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::registration";

/// Long enough for a whole transaction to time out and another to succeed before the binding lapses.
constexpr Duration refresh_margin = 60s;
constexpr Duration longest_retry_after = 1h;

/// A 423 or a newly learned address calls for another REGISTER at once, but no registrar may make us spin.
constexpr unsigned max_hurried = 3;

/// A wait that doubles with each failure in a row.
struct BackOff {
  Duration first;
  Duration longest;

  [[nodiscard]] Duration after(unsigned failures) const {
    return std::min(first * (1 << std::min(failures, 10U)), longest);
  }
};

constexpr BackOff after_silence{2s, 60s};
constexpr BackOff after_refusal{30s, 300s};  // Carriers ban an address that keeps failing.

void set_state(Endpoint& endpoint, RegistrationState state, std::optional<uint16_t> refusal = std::nullopt,
               std::optional<Instant> until = std::nullopt) {
  {
    const auto health = endpoint.health.lock();
    health->refusal = refusal;
    health->registered_until = until;
    if (std::exchange(health->registration, state) == state) return;
  }
  endpoint.services.events->publish(RegistrationChanged{endpoint.trunk.name, state});
}

/// The number at the start of a header such as "Retry-After: 120 (busy)".
std::optional<uint32_t> seconds_in(const Message& message, std::string_view name) {
  const std::string_view value = message.header(name).value_or("");
  return base::parse_integer<uint32_t>(value.substr(0, value.find_first_of(" ;(")));
}

/// A registrar lists every binding of the account, and one behind a border controller may have rewritten ours: then
/// the shortest lifetime on show is the safe one.
uint32_t granted_seconds(const Received& response, const Uri& contact, uint32_t asked) {
  const auto general = seconds_in(response, "Expires");
  uint32_t shortest = general.value_or(asked);
  for (const std::string_view value : response.values("Contact")) {
    const auto binding = NameAddress::parse(value);
    if (!binding) continue;
    const Uri& uri = binding->uri;
    const bool ours = uri.user() == contact.user() && uri.host() == contact.host() && uri.port() == contact.port();
    if (ours) return binding->expires.value_or(general.value_or(asked));
    if (binding->expires > 0U) shortest = std::min(shortest, *binding->expires);
  }
  return shortest;
}

class Registration {
 public:
  Registration(Endpoint& endpoint, Uri registrar, const Uri& account)
      : endpoint_(endpoint), registrar_(std::move(registrar)), account_(account.to_string()) {}

  Task<> maintain() {
    for (;;) {
      const Duration wait = co_await attempt();
      hurried_ = wait == 0s ? hurried_ + 1 : 0;
      co_await runtime::sleep_for(wait);
    }
  }

  Task<> withdraw() {
    if (!contact_) co_return;
    const auto response = co_await exchange(0);
    if (response && response->is_success()) {
      LOG_INFO(log_target, "trunk unregistered", {"trunk", trunk_.name});
    } else {
      const std::string error = response ? fmt::format("status {}", response->status) : response.error().to_string();
      LOG_WARN(log_target, "un-REGISTER failed", {"trunk", trunk_.name}, {"error", error});
    }
  }

 private:
  /// Returns how long to wait before the next one.
  Task<Duration> attempt() {
    const auto target = co_await resolve_signalling_target(trunk_);
    if (target) target_ = *target;  // While the name does not resolve, the last known address is the best guess.
    if (!target_) co_return unanswered(target.error());
    // The name may have moved, or first resolved, since the allowlist last looked, and calls follow the registration.
    if (!services_.allowlist->contains(target_->ip)) co_await services_.allowlist->refresh();

    choose_contact();
    const auto response = co_await exchange(asked_);
    if (!response) co_return unanswered(response.error());
    const bool may_hurry = hurried_ < max_hurried;
    if (!response->is_success()) co_return may_hurry&& raise_expiry(*response) ? 0s : refused(*response);

    const uint32_t granted = granted_seconds(*response, *contact_, asked_);
    if (granted == 0) co_return unanswered(base::Error("the registrar kept no binding"));
    const Duration refresh_in = registered(std::chrono::seconds(granted));
    co_return learn_address(*response) && may_hurry ? 0s : refresh_in;
  }

  void choose_contact() {
    const net::SocketAddress address = observed_ ? *observed_ : services_.nat->announced_addr(target_->ip);
    if (contact_ && address != contact_address_) stale_contact_ = contact_;
    contact_address_ = address;
    contact_ = Uri::make(trunk_.username, address.to_string()).value();  // The account's URI has the same user.
  }

  Task<Result<Received>> exchange(uint32_t expires) {
    Authenticator authenticator(credentials(trunk_));
    for (;;) {
      Message request =
          make_request("REGISTER", registrar_.to_string(), from_, fmt::format("<{}>", account_), call_id_, ++cseq_);
      request.add("Contact", fmt::format("<{}>", *contact_));
      if (stale_contact_) request.add("Contact", fmt::format("<{}>;expires=0", *stale_contact_));
      request.add("Expires", std::to_string(expires));
      request.add("Allow", std::string(allowed_methods));
      authenticator.sign(request);
      auto response = co_await services_.stack.request(std::move(request), *target_);
      // Some registrars take only one Contact; the old binding then lapses by itself.
      const bool retry_alone = response && stale_contact_ && response->status == 400;
      if (response && (response->is_success() || retry_alone)) stale_contact_.reset();
      if (!retry_alone && (!response || !authenticator.accept_challenge(*response))) co_return response;
    }
  }

  /// True when the registrar saw us at another address than the one we registered.
  bool learn_address(const Received& response) {
    if (services_.nat->public_ip() || (!response.via.received && !response.via.rport)) return false;
    const auto ip = response.via.received ? response.via.received : net::IpAddress::parse(response.via.host);
    if (!ip || ip->is_unspecified()) return false;
    observed_ = {*ip, response.via.rport.value_or(contact_address_.port)};
    services_.nat->learn(*observed_, target_->ip);
    return observed_ != contact_address_;
  }

  bool raise_expiry(const Received& response) {
    const auto minimum = seconds_in(response, "Min-Expires");
    if (response.status != 423 || !minimum || *minimum <= asked_) return false;
    asked_ = *minimum;
    LOG_INFO(log_target, "423 Interval Too Brief, raising expiry", {"trunk", trunk_.name}, {"expiry", asked_});
    return true;
  }

  Duration registered(Duration lifetime) {
    failures_ = 0;
    ++services_.counters->register_success;
    LOG_INFO(log_target, "trunk registered", {"trunk", trunk_.name}, {"expires", base::whole_seconds(lifetime)});
    set_state(endpoint_, RegistrationState::Registered, std::nullopt, runtime::deadline_after(lifetime));
    return lifetime - std::min(lifetime / 2, refresh_margin);
  }

  Duration refused(const Received& response) {
    ++services_.counters->register_rejected;
    const Duration asked_to_wait = std::chrono::seconds(seconds_in(response, "Retry-After").value_or(0));
    const Duration wait = std::max(after_refusal.after(failures_++), std::min(asked_to_wait, longest_retry_after));
    LOG_WARN(log_target, "REGISTER rejected", {"trunk", trunk_.name}, {"code", response.status},
             {"retry_in", base::duration_text(wait)});
    set_state(endpoint_, RegistrationState::Rejected, response.status);
    return wait;
  }

  /// A binding outlives a failed refresh, so the trunk stays usable until it lapses.
  Duration unanswered(const base::Error& error) {
    ++services_.counters->register_transport_errors;
    const Duration wait = after_silence.after(failures_++);
    LOG_WARN(log_target, "REGISTER failed", {"trunk", trunk_.name}, {"error", error},
             {"retry_in", base::duration_text(wait)});
    const auto until = endpoint_.health.lock()->registered_until;
    if (!until || *until <= runtime::deadline_after(wait)) set_state(endpoint_, RegistrationState::Connecting);
    return wait;
  }

  Endpoint& endpoint_;
  const core::TrunkConfig& trunk_ = endpoint_.trunk;
  const EndpointServices& services_ = endpoint_.services;
  const Uri registrar_;
  const std::string account_;
  const std::string from_ = fmt::format("<{}>;tag={}", account_, new_tag());
  const std::string call_id_ = new_call_id();
  uint32_t cseq_ = 0;
  uint32_t asked_ = trunk_.expiry;
  unsigned failures_ = 0;
  unsigned hurried_ = 0;
  std::optional<net::SocketAddress> target_;
  std::optional<net::SocketAddress> observed_;  // Per registrar: a symmetric NAT shows each another port.
  net::SocketAddress contact_address_;
  std::optional<Uri> contact_;
  std::optional<Uri> stale_contact_;
};

}  // namespace

Task<> keep_registered(std::shared_ptr<Endpoint> endpoint) {
  const core::TrunkConfig& trunk = endpoint->trunk;
  const auto registrar = Uri::parse(fmt::format("sip:{}", base::trim(trunk.registrar)));
  const auto account = Uri::make(trunk.username, uri_domain(trunk));
  if (!registrar || !account) {
    LOG_ERROR(log_target, "invalid registrar URI, trunk disabled", {"trunk", trunk.name},
              {"registrar", trunk.registrar}, {"error", registrar ? account.error() : registrar.error()});
    set_state(*endpoint, RegistrationState::Rejected);
    co_return;
  }
  Registration registration(*endpoint, *registrar, *account);
  co_await runtime::select_in_order(endpoint->stop.cancelled(), registration.maintain());
  co_await registration.withdraw();
}

void mark_usable_without_registration(Endpoint& endpoint) {
  LOG_INFO(log_target, "IP-auth trunk (register=false): marked usable, no REGISTER", {"trunk", endpoint.trunk.name});
  set_state(endpoint, RegistrationState::Registered);
}

}  // namespace kelvaron::sip
