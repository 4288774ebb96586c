#include "httpd/metrics_text.h"

#include <array>
#include <charconv>
#include <variant>

#include "base/overloaded.h"
#include "core/version.h"

namespace kelvaron::httpd {
namespace {

using core::LatencySummary;
using sip::SipCounters;

/// One line of a family.
struct Sample {
  std::string suffix;  ///< What follows the family's name, such as `_bucket{le="100"}`.
  std::string value;
};

using Samples = std::vector<Sample>;

Samples sample(uint64_t value) {
  return {{"", fmt::to_string(value)}};
}

/// The shortest text that reads back to the value, without an exponent.
Samples sample(double value) {
  std::array<char, 512> text{};
  return {{"", std::string(text.data(), std::to_chars(text.begin(), text.end(), value, std::chars_format::fixed).ptr)}};
}

/// A label value between double quotes. A line feed would end the sample's line.
std::string escape_label(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '\n') escaped += '\\';
    escaped += c == '\n' ? 'n' : c;
  }
  return escaped;
}

Samples build_info(const Figures& /*figures*/) {
  return {{fmt::format(R"({{version="{}"}})", core::version), "1"}};
}

Samples registrations(const Figures& figures) {
  Samples samples;
  for (const auto& [state, count] : figures.registrations) {
    samples.emplace_back(fmt::format(R"({{state="{}"}})", state), fmt::to_string(count));
  }
  return samples;
}

Samples call_outcomes(const Figures& figures) {
  Samples samples;
  for (const auto& [direction, disposition, count] : figures.calls) {
    samples.emplace_back(
        fmt::format(R"({{direction="{}",disposition="{}"}})", escape_label(direction), escape_label(disposition)),
        fmt::to_string(count));
  }
  return samples;
}

constexpr std::string_view counter = "counter";
constexpr std::string_view gauge = "gauge";
constexpr std::string_view histogram = "histogram";

using Reader = Samples (*)(const Figures&);

struct Metric {
  std::string_view name;
  std::string_view type;
  std::variant<uint64_t Figures::*, SipCounters::Counter SipCounters::*, LatencySummary Figures::*, Reader> source;
  std::string_view help;
};

constexpr Metric metrics[] = {
    {"kelvaron_build_info", gauge, build_info, "Build information for kelvaron"},
    {"kelvaron_active_calls", gauge, &Figures::active_calls, "Active calls (outbound + inbound)."},
    {"kelvaron_max_concurrent_calls", gauge, &Figures::max_concurrent_calls,
     "Configured concurrency limit (0 = unlimited)."},
    {"kelvaron_max_concurrent_rejections_total", counter, &Figures::concurrency_rejections,
     "Calls rejected for concurrency limit."},
    {"kelvaron_registrations", gauge, registrations, "Endpoints par état de registration."},
    {"kelvaron_register_success_total", counter, &SipCounters::register_success,
     "REGISTER acceptés (200 OK), cumulatif."},
    {"kelvaron_register_rejected_total", counter, &SipCounters::register_rejected,
     "REGISTER refusés par le serveur (4xx/5xx)."},
    {"kelvaron_register_transport_errors_total", counter, &SipCounters::register_transport_errors,
     "Échecs transport/timeout de REGISTER."},
    {"kelvaron_inbound_register_rejected_total", counter, &SipCounters::inbound_register_rejected,
     "REGISTER entrants rejetés (on n'est pas registrar)."},
    {"kelvaron_invites_accepted_total", counter, &SipCounters::invites_accepted,
     "INVITE entrants acceptés dans l'allowlist."},
    {"kelvaron_outbound_invites_total", counter, &SipCounters::outbound_invites, "INVITE sortants émis."},
    {"kelvaron_outbound_answered_total", counter, &SipCounters::outbound_answered, "Appels sortants décrochés (2xx)."},
    {"kelvaron_outbound_ended_total", counter, &SipCounters::outbound_ended, "Appels sortants terminés."},
    {"kelvaron_inbound_answered_total", counter, &SipCounters::inbound_answered, "Appels entrants décrochés."},
    {"kelvaron_inbound_rejected_total", counter, &SipCounters::inbound_rejected, "Appels entrants rejetés (486)."},
    {"kelvaron_inbound_ended_total", counter, &SipCounters::inbound_ended, "Appels entrants terminés après décroché."},
    {"kelvaron_allowlist_drops_total", counter, &SipCounters::allowlist_drops,
     "Paquets SIP droppés hors allowlist (anti-scan)."},
    {"kelvaron_options_keepalive_timeouts_total", counter, &SipCounters::options_keepalive_timeouts,
     "Endpoints passés en liveness timeout (keepalive OPTIONS)."},
    {"kelvaron_playout_underruns_total", counter, &Figures::playout_underruns,
     "Sous-alimentations du playout d'émission (voix hachée)."},
    {"kelvaron_rtp_lost_packets_total", counter, &Figures::rtp_lost_packets,
     "Paquets RTP audio jamais joués : jamais arrivés, arrivés trop tard, retranchés, ou venus de l'ancienne source "
     "après un changement."},
    {"kelvaron_recording_frames_dropped_total", counter, &Figures::recording_frames_dropped,
     "Trames d'enregistrement droppées (canal WAV plein, disque lent — CG-007)."},
    {"kelvaron_send_ticks_skipped_total", counter, &Figures::send_ticks_skipped,
     "Ticks d'émission RTP de 20 ms sautés car périmés (stall runtime — CG-008)."},
    {"kelvaron_cdr_callback_failures_total", counter, &Figures::cdr_callback_failures,
     "Échecs définitifs de callback CDR (dead-letter de l'outbox, CG-003)."},
    {"kelvaron_cdr_persist_failures_total", counter, &Figures::cdr_persist_failures,
     "Échecs de persistance de la transition finale transactionnelle (CG-005)."},
    {"kelvaron_startup_reconcile_repairs_total", counter, &Figures::startup_reconcile_repairs,
     "Incohérences réparées au démarrage (reap + tentatives pendantes, CG-005)."},
    {"kelvaron_cdr_dropped_total", counter, &Figures::cdr_dropped,
     "Finalisations ou CDRs droppés en raison de la saturation du canal."},
    {"kelvaron_callback_dropped_total", counter, &Figures::callback_dropped,
     "Callbacks droppés en raison de la saturation du canal."},
    {"kelvaron_journal_write_errors_total", counter, &Figures::journal_write_errors,
     "Erreurs d'écriture ou de sync dans les journaux append-only."},
    {"kelvaron_callback_backlog", gauge, &Figures::callback_backlog,
     "Callbacks en attente de livraison dans l'outbox durable (CG-003)."},
    {"kelvaron_api_keys_inflight", gauge, &Figures::api_keys_inflight,
     "Clés API par appel détenues en mémoire (résidus attendus à 0, CG-019)."},
    {"kelvaron_conversation_truncations_total", counter, &Figures::conversation_truncations,
     "Troncatures par budget des données de conversation (transcript / résultats de tools, CG-011)."},
    {"kelvaron_tool_calls_refused_total", counter, &Figures::tool_calls_refused,
     "Tool calls refusés faute de concurrence (plafond par appel ou global, CG-011)."},
    {"kelvaron_prompt_bytes_last", gauge,
     [](const Figures& f) { return sample(static_cast<double>(f.prompt.last_bytes)); },
     "Taille (octets) du dernier prompt système envoyé au modèle."},
    {"kelvaron_prompt_bytes_avg", gauge, [](const Figures& f) { return sample(f.prompt.avg_bytes); },
     "Taille moyenne (octets) des prompts système."},
    {"kelvaron_prompt_samples_total", counter, [](const Figures& f) { return sample(f.prompt.count); },
     "Nombre de prompts système observés."},
    {"kelvaron_calls_total", counter, call_outcomes, "Appels finalisés par direction et disposition."},
    {"kelvaron_db_queue_depth", gauge, &Figures::db_queue_depth,
     "Jobs en attente sur la file de l'acteur DB (proche de 256 = saturation, CG-006)."},
    {"kelvaron_db_busy_rejections_total", counter, &Figures::db_busy_rejections,
     "Opérations DB rejetées faute de place en file (backpressure DbBusy → 503, CG-006)."},
    {"kelvaron_db_group_commits_total", counter, &Figures::db_group_commits,
     "Nombre de lots multi-jobs de l'acteur DB committés avec succès (M19)."},
    {"kelvaron_db_group_commit_jobs_total", counter, &Figures::db_group_commit_jobs,
     "Nombre total de jobs individuels inclus dans les lots réussis (M19)."},
    {"kelvaron_db_group_commit_failures_total", counter, &Figures::db_group_commit_failures,
     "Nombre de transactions extérieures (BEGIN/COMMIT) de lot ayant échoué (M19)."},
    {"kelvaron_db_queue_wait_ms", histogram, &Figures::db_queue_wait_ms,
     "Attente en file de l'acteur DB (enqueue → exécution), ms (CG-006)."},
    {"kelvaron_db_exec_ms", histogram, &Figures::db_exec_ms,
     "Temps d'exécution SQLite des opérations DB sur le thread dédié, ms (CG-006)."},
    {"kelvaron_rtp_ports_available", gauge, &Figures::rtp_ports_available,
     "Paires de ports RTP encore libres (0 = capacité média épuisée, CG-018)."},
    {"kelvaron_rtp_ports_total", gauge, &Figures::rtp_ports_total,
     "Paires de ports RTP totales de la plage (borne d'appels simultanés, CG-018)."},
    {"kelvaron_rtp_port_bind_failures_total", counter, &Figures::rtp_port_bind_failures,
     "Paires de ports RTP sautées car leur port RTP ne pouvait être lié (tenu par un autre programme)."},
    {"kelvaron_http_requests_active", gauge, &Figures::http_requests_active,
     "Requêtes HTTP en cours de traitement (proche du plafond = 503, CG-018)."},
    {"kelvaron_http_overload_rejections_total", counter, &Figures::http_overload_rejections,
     "Requêtes HTTP rejetées par load-shedding faute de permit (503, CG-018/CG-009)."},
    {"kelvaron_http_connections_refused_total", counter, &Figures::http_connections_refused,
     "Connexions HTTP fermées dès l'acceptation, plafond de connexions ouvertes atteint."},
    {"kelvaron_http_connections_evicted_total", counter, &Figures::http_connections_evicted,
     "Connexions HTTP ouvertes fermées pour en laisser entrer une nouvelle, plafond de connexions ouvertes atteint."},
    {"kelvaron_event_loop_lag_ms_last", gauge, &Figures::event_loop_lag_last_ms,
     "Dernier retard mesuré de la boucle d'événements Asio, ms (CG-018)."},
    {"kelvaron_event_loop_lag_ms_max", gauge, &Figures::event_loop_lag_max_ms,
     "Pic de retard de la boucle d'événements Asio depuis le démarrage, ms (signal précurseur de saturation du "
     "runtime, CG-018)."},
    {"kelvaron_open_fds", gauge, &Figures::open_fds,
     "Descripteurs de fichiers ouverts du process (à confronter à LimitNOFILE, CG-018)."},
    {"kelvaron_rss_bytes", gauge, &Figures::rss_bytes,
     "Resident Set Size du process, octets (à confronter à MemoryMax, CG-018)."},
    {"kelvaron_firewall_active_ports", gauge, &Figures::firewall_active_ports,
     "Nombre de ports RTP actuellement ouverts dans le pare-feu nftables."},
    {"kelvaron_firewall_update_failures_total", counter, &Figures::firewall_update_failures,
     "Nombre d'échecs de mise à jour du pare-feu nftables."},
    {"kelvaron_ttft_ms", histogram, &Figures::ttft, "TTFT IA (décroché → premier audio agent), ms."},
    {"kelvaron_tool_call_ms", histogram, &Figures::tool_latency,
     "Latence des tool calls proxy (départ requête → function_call_output), ms."},
};

/// A family without samples is left out whole.
void write_family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  const Samples& samples) {
  if (samples.empty()) return;
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n", name, help, type);
  for (const auto& [suffix, value] : samples) fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, suffix, value);
}

void write_histogram(std::string& out, const Metric& metric, const LatencySummary& summary) {
  Samples samples;
  for (const auto& [bound, count] : summary.buckets) {
    samples.emplace_back(fmt::format(R"(_bucket{{le="{}"}})", bound), fmt::to_string(count));
  }
  samples.emplace_back(R"(_bucket{le="+Inf"})", fmt::to_string(summary.count));
  samples.emplace_back("_sum", fmt::to_string(summary.sum_ms));
  samples.emplace_back("_count", fmt::to_string(summary.count));
  write_family(out, metric.name, metric.type, metric.help, samples);
}

void write_latency_summary(std::string& out, const Metric& metric, const LatencySummary& summary) {
  const std::string stem(metric.name.substr(0, metric.name.rfind("_ms")));
  write_family(out, stem + "_last_ms", gauge, "Dernière valeur (ms).", sample(static_cast<double>(summary.last_ms)));
  write_family(out, stem + "_avg_ms", gauge, "Moyenne (ms).", sample(summary.avg_ms));
  write_family(out, stem + "_p95_ms", gauge, "95e percentile (ms).", sample(static_cast<double>(summary.p95_ms)));
}

}  // namespace

std::string write_metrics(const Figures& figures, const SipCounters& sip) {
  std::string out;
  for (const Metric& metric : metrics) {
    const auto write = [&](const Samples& samples) {
      write_family(out, metric.name, metric.type, metric.help, samples);
    };
    std::visit(base::Overloaded{
                   // A gauge is a float to Prometheus, and is written as one.
                   [&](uint64_t Figures::* figure) {
                     const uint64_t value = figures.*figure;
                     write(metric.type == gauge ? sample(static_cast<double>(value)) : sample(value));
                   },
                   [&](SipCounters::Counter SipCounters::* count) { write(sample((sip.*count).load())); },
                   [&](Reader read) { write(read(figures)); },
                   [&](LatencySummary Figures::* latency) {
                     write_histogram(out, metric, figures.*latency);
                     write_latency_summary(out, metric, figures.*latency);
                   },
               },
               metric.source);
  }
  return out;
}

}  // namespace kelvaron::httpd
