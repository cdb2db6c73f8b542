/*
 * Computes where the record area begins, steps the header's counters with wraparound and encodes
 * the local clock for the last-write field.
 */
#include "engine/storage/DataHeader.h"

#include <chrono>
#include <ctime>

#include "engine/storage/TableStructure.h"

namespace dorv {

int64_t TDataHeader::RecordAreaOffset() const {
  return data_header::kSize + int64_t(field_desc::kSize) * FieldCount();
}

int32_t NextCounterValue(int32_t last) {
  // Tested before adding, since INT32_MAX + 1 would be undefined signed overflow.
  return last == INT32_MAX ? 1 : last + 1;
}

double HeaderTimestampNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The broken-down time holds whole seconds only, so the milliseconds come from the same clock
  // reading.
  const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  // Days since 1899-12-30 of the local calendar date.
  const auto ymd = year_month_day{year(local.tm_year + 1900), month(unsigned(local.tm_mon + 1)),
                                  day(unsigned(local.tm_mday))};
  const auto base = year_month_day{year(1899), month(12), day(30)};
  const double days = double((sys_days(ymd) - sys_days(base)).count());
  const double dayFraction =
      (local.tm_hour * 3600000.0 + local.tm_min * 60000.0 + local.tm_sec * 1000.0 + ms) / 86400000.0;
  // Noon on 2000-01-01 is day 36526 plus 0.5, returned as -657067.5.
  return days + dayFraction - 693594.0;
}

}  // namespace dorv
