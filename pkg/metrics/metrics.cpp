/*
 * Keeps metric families by name, records values into their series and writes them all out as
 * Prometheus text. An Add call finds or makes an Entry under the registry's lock and hands back
 * its Family; With then finds or makes one series under the family's lock, and the caller records
 * into it through atomics. Render copies the entry pointers, then the series pointers, and reads
 * the values with neither lock held. This works because entries and series live on the heap and
 * are not removed while the registry exists.
 */
#include "pkg/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace crontab::metrics {

// counts_ is sized from bounds_, not from the moved-from parameter, which relies on bounds_ being
// declared first in the class. The extra slot takes values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // lower_bound finds the first bound that is not below v, so a value on a bound counts in that
  // bucket. With bounds 0.5, 1, 2.5, the value 0.5 goes to slot 0, 0.7 to slot 1 and 3 to slot 3,
  // the one for +Inf.
  const size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the counts per slot into running totals: 1, 1, 0, 2 become 1, 2, 2, 4. Slots and sum are
// loaded one by one, so a snapshot taken while others record can hold an observation in its counts
// but not yet in its sum.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& JobBuckets() {
  static const std::vector<double> b = {1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600, 7200};
  return b;
}

const std::vector<double>& CallBuckets() {
  static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                        0.25,  0.5,    1,     2.5,  5,     10};
  return b;
}

template <class M>
M& Family<M>::With(const std::vector<std::string>& values) {
  // labelText later indexes the values by the position of the label name, so both lists must have
  // the same length.
  if (values.size() != labels_.size()) {
    throw std::logic_error("metrics: wrong number of label values");
  }
  MutexLock lock(&mu_);
  auto it = byValues_.find(values);
  if (it != byValues_.end()) return *it->second;
  std::unique_ptr<M> m;
  if constexpr (std::is_same_v<M, Histogram>) {
    m = std::make_unique<Histogram>(bounds_);
  } else {
    m = std::make_unique<M>();
  }
  // Moving m into the map below leaves the heap object where it is, so this reference and the
  // pointer in order_ stay valid as the containers grow.
  M& ref = *m;
  order_.emplace_back(values, &ref);
  byValues_.emplace(values, std::move(m));
  return ref;
}

template <class M>
std::vector<std::pair<std::vector<std::string>, const M*>> Family<M>::series() const {
  MutexLock lock(&mu_);
  return order_;
}

// The bodies of With and series are in this source, so other sources can link only against the
// kinds instantiated here; a new kind needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

struct Registry::Entry {
  std::string name;
  std::string help;
  Type type;
  std::vector<std::string> labels;
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  std::function<double()> read;
};

// Defined here, where Entry is complete: destroying a unique_ptr<Entry> needs the full type, which
// the header does not have.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry& Registry::add(const std::string& name, const std::string& help, Type type,
                               const std::vector<std::string>& labels) {
  for (auto& e : entries_) {
    if (e->name != name) continue;
    // An entry with a reader has no Family to hand out, so it is a mismatch even when type and
    // labels agree.
    if (e->type != type || e->labels != labels || e->read) {
      throw std::logic_error("metrics: " + name + " made twice with different kinds");
    }
    return *e;
  }
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->type = type;
  e->labels = labels;
  entries_.push_back(std::move(e));
  return *entries_.back();
}

Family<Counter>& Registry::AddCounter(const std::string& name, const std::string& help,
                                      std::vector<std::string> labels) {
  MutexLock lock(&mu_);
  Entry& e = add(name, help, Type::kCounter, labels);
  // An entry fresh from add has no family yet. It gets one under the same hold of mu_, so Render
  // cannot pick up a half-made entry. Plain new is used because Family's private constructor is
  // open to Registry but not to make_unique.
  if (!e.counters) e.counters.reset(new Family<Counter>(std::move(labels), {}));
  return *e.counters;
}

Family<Gauge>& Registry::AddGauge(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels) {
  MutexLock lock(&mu_);
  Entry& e = add(name, help, Type::kGauge, labels);
  if (!e.gauges) e.gauges.reset(new Family<Gauge>(std::move(labels), {}));
  return *e.gauges;
}

Family<Histogram>& Registry::AddHistogram(const std::string& name, const std::string& help,
                                          std::vector<double> bounds,
                                          std::vector<std::string> labels) {
  // Observe's binary search needs sorted bounds, and an equal pair would give two buckets with the
  // same le. So {2, 1} and {1, 1} both throw, before an entry is made; an empty list passes and
  // leaves just the +Inf bucket.
  if (!std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end()) {
    throw std::logic_error("metrics: " + name + ": bucket bounds not ascending");
  }
  MutexLock lock(&mu_);
  Entry& e = add(name, help, Type::kHistogram, labels);
  if (!e.histograms)
    e.histograms.reset(new Family<Histogram>(std::move(labels), std::move(bounds)));
  return *e.histograms;
}

void Registry::AddGaugeFunc(const std::string& name, const std::string& help,
                            std::function<double()> read) {
  addFunc(name, help, Type::kGauge, std::move(read));
}

void Registry::AddCounterFunc(const std::string& name, const std::string& help,
                              std::function<double()> read) {
  addFunc(name, help, Type::kCounter, std::move(read));
}

void Registry::addFunc(const std::string& name, const std::string& help, Type type,
                       std::function<double()> read) {
  MutexLock lock(&mu_);
  for (auto& e : entries_) {
    if (e->name != name) continue;
    if (e->read) return;  // the first reader stays
    throw std::logic_error("metrics: " + name + " made twice with different kinds");
  }
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->type = type;
  e->read = std::move(read);
  entries_.push_back(std::move(e));
}

namespace {

std::string EscapeLabelValue(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Help text stands outside quotes, so unlike in a label value a double quote is kept as it is.
std::string escapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} plus an optional extra pair (le); empty when there is none.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const std::string& extraName = "", const std::string& extraValue = "") {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out += extraName + "=\"" + extraValue + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

void line(std::string& out, const std::string& name, const std::string& labels, double v) {
  out += name;
  out += labels;
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

const char* typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The limit is 2^53: whole numbers below it are exact in a double and fit int64_t, so the cast
  // loses nothing.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    return std::to_string(static_cast<int64_t>(v));
  }
  char buf[32];
  // Seventeen significant digits bring back any finite double, so this text is the fallback when
  // no shorter one does. 0.1 is settled with one digit, 1.0 / 3 with sixteen.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // The shortest text that reads back as the same value.
  for (int prec = 1; prec < 17; ++prec) {
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", prec, v);
    if (std::strtod(shorter, nullptr) == v) return shorter;
  }
  return buf;
}

std::string Registry::Render() const {
  std::vector<const Entry*> entries;
  {
    MutexLock lock(&mu_);
    for (const auto& e : entries_) entries.push_back(e.get());
  }
  std::string out;
  for (const Entry* e : entries) {
    out += "# HELP " + e->name + " " + escapeHelp(e->help) + "\n";
    out += "# TYPE " + e->name + " " + typeName(e->type) + "\n";
    if (e->read) {
      line(out, e->name, "", e->read());
    } else if (e->counters) {
      for (const auto& [values, m] : e->counters->series()) {
        line(out, e->name, labelText(e->labels, values), m->Value());
      }
    } else if (e->gauges) {
      for (const auto& [values, m] : e->gauges->series()) {
        line(out, e->name, labelText(e->labels, values), m->Value());
      }
    } else if (e->histograms) {
      for (const auto& [values, m] : e->histograms->series()) {
        // One snapshot serves all lines of the series, so the +Inf bucket and _count agree even
        // while other threads record.
        const Histogram::Snapshot s = m->Read();
        for (size_t i = 0; i < s.bounds.size(); ++i) {
          line(out, e->name + "_bucket",
               labelText(e->labels, values, "le", FormatValue(s.bounds[i])),
               static_cast<double>(s.cumulative[i]));
        }
        line(out, e->name + "_bucket", labelText(e->labels, values, "le", "+Inf"),
             static_cast<double>(s.cumulative.back()));
        line(out, e->name + "_sum", labelText(e->labels, values), s.sum);
        line(out, e->name + "_count", labelText(e->labels, values),
             static_cast<double>(s.cumulative.back()));
      }
    }
  }
  return out;
}

Registry& Default() {
  // Never destroyed: detached job threads may record until the process ends.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace crontab::metrics
