#include "store/finalization.h"

namespace kelvaron::store {

using base::json_member;

const base::JsonRecord& Cdr::json_record() {
  static const base::JsonRecord record{"Cdr",
                                       {
                                           json_member<&Cdr::call_id>("call_id"),
                                           json_member<&Cdr::direction>("direction"),
                                           json_member<&Cdr::trunk>("trunk"),
                                           json_member<&Cdr::destination>("destination"),
                                           json_member<&Cdr::caller_id>("caller_id"),
                                           json_member<&Cdr::agent_id>("agent_id"),
                                           json_member<&Cdr::setup_time>("setup_time"),
                                           json_member<&Cdr::answer_time>("answer_time"),
                                           json_member<&Cdr::end_time>("end_time"),
                                           json_member<&Cdr::pdd_ms>("pdd_ms"),
                                           json_member<&Cdr::ring_secs>("ring_secs"),
                                           json_member<&Cdr::duration_secs>("duration_secs"),
                                           json_member<&Cdr::billsec>("billsec"),
                                           json_member<&Cdr::answered>("answered"),
                                           json_member<&Cdr::disposition>("disposition"),
                                           json_member<&Cdr::sip_code>("sip_code"),
                                           json_member<&Cdr::released_by>("released_by"),
                                           json_member<&Cdr::codec>("codec"),
                                           json_member<&Cdr::rtp_in_packets>("rtp_in_packets"),
                                           json_member<&Cdr::rtp_out_packets>("rtp_out_packets"),
                                           json_member<&Cdr::ttft_ms>("ttft_ms"),
                                           json_member<&Cdr::backend>("backend"),
                                           json_member<&Cdr::model>("model"),
                                       }};
  return record;
}

const base::JsonRecord& AttemptById::json_record() {
  static const base::JsonRecord record{"variant FinalizeAttempt::ById",
                                       {
                                           json_member<&AttemptById::id>("id"),
                                           json_member<&AttemptById::result>("result"),
                                           json_member<&AttemptById::talk_time>("talk_time"),
                                           json_member<&AttemptById::sip_code>("sip_code"),
                                       }};
  return record;
}

const base::JsonRecord& CloseOpenAttempt::json_record() {
  static const base::JsonRecord record{"variant FinalizeAttempt::CloseOpen",
                                       {
                                           json_member<&CloseOpenAttempt::result>("result"),
                                       }};
  return record;
}

const base::JsonRecord& FinalizationEnvelope::json_record() {
  static const base::JsonRecord record{"FinalizationEnvelope",
                                       {
                                           json_member<&FinalizationEnvelope::version>("version"),
                                           json_member<&FinalizationEnvelope::status>("status"),
                                           json_member<&FinalizationEnvelope::attempt>("attempt"),
                                           json_member<&FinalizationEnvelope::cdr>("cdr"),
                                           json_member<&FinalizationEnvelope::callback>("callback"),
                                       }};
  return record;
}

base::JsonResult<FinalizationEnvelope> parse_finalization_envelope(std::string_view line) {
  return base::read_json<FinalizationEnvelope>(line);
}

}  // namespace kelvaron::store

namespace kelvaron::base {

JsonResult<> JsonCodec<store::ResultCallback>::read(JsonReader& reader, store::ResultCallback& callback) {
  TRY(reader.enter_array("a sequence"));
  std::string* const texts[] = {&callback.url, &callback.payload};
  for (size_t index = 0; index < std::size(texts); ++index) {
    TRY_ASSIGN(const bool more, reader.next_element());
    if (!more) return fail(reader.data_error(fmt::format("invalid length {}, expected a tuple of size 2", index)));
    if (auto text = JsonCodec<std::string>::read(reader, *texts[index]); !text) {
      return fail(inside_element(index, std::move(text).error()));
    }
  }
  TRY_ASSIGN(const bool more, reader.next_element());
  if (more) return fail(reader.syntax_error("trailing characters"));  // Whatever the third value is.
  return {};
}

void JsonCodec<store::ResultCallback>::write(std::string& out, const store::ResultCallback& callback) {
  out += '[';
  append_json_string(out, callback.url);
  out += ',';
  append_json_string(out, callback.payload);
  out += ']';
}

}  // namespace kelvaron::base
