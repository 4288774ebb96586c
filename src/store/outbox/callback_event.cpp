#include "store/outbox/callback_event.h"

namespace kelvaron::store {

using base::json_member;

const base::JsonRecord& EnqueueEvent::json_record() {
  static const base::JsonRecord record{"variant CallbackEvent::Enqueue",
                                       {
                                           json_member<&EnqueueEvent::call_id>("call_id"),
                                           json_member<&EnqueueEvent::url>("url"),
                                           json_member<&EnqueueEvent::payload>("payload"),
                                           json_member<&EnqueueEvent::created_at>("created_at"),
                                       }};
  return record;
}

const base::JsonRecord& RetryEvent::json_record() {
  static const base::JsonRecord record{"variant CallbackEvent::Retry",
                                       {
                                           json_member<&RetryEvent::call_id>("call_id"),
                                           json_member<&RetryEvent::attempts>("attempts"),
                                           json_member<&RetryEvent::next_retry_at>("next_retry_at"),
                                           json_member<&RetryEvent::error>("error"),
                                       }};
  return record;
}

const base::JsonRecord& DeliveredEvent::json_record() {
  static const base::JsonRecord record{"variant CallbackEvent::Delivered",
                                       {
                                           json_member<&DeliveredEvent::call_id>("call_id"),
                                       }};
  return record;
}

const base::JsonRecord& DeadEvent::json_record() {
  static const base::JsonRecord record{"variant CallbackEvent::Dead",
                                       {
                                           json_member<&DeadEvent::call_id>("call_id"),
                                           json_member<&DeadEvent::attempts>("attempts"),
                                           json_member<&DeadEvent::error>("error"),
                                       }};
  return record;
}

const base::JsonRecord& CallbackJournalRecord::json_record() {
  static const base::JsonRecord record{"CallbackJournalRecord",
                                       {
                                           json_member<&CallbackJournalRecord::version>("version"),
                                           json_member<&CallbackJournalRecord::event>("event"),
                                       }};
  return record;
}

const std::string& call_id_of(const CallbackEvent& event) {
  return std::visit([](const auto& change) -> const std::string& { return change.call_id; }, event);
}

std::string_view name_of(const CallbackEvent& event) {
  return std::visit([](const auto& change) { return change.json_tag; }, event);
}

std::string journal_line(CallbackEvent event) {
  return base::write_json(CallbackJournalRecord{.event = std::move(event)}) + '\n';
}

base::JsonResult<CallbackJournalRecord> parse_callback_journal_record(std::string_view line) {
  return base::read_json<CallbackJournalRecord>(line);
}

}  // namespace kelvaron::store
