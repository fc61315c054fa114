// Metrics in the Prometheus text exposition format (version 0.0.4).
//
// A Registry holds metric families in the order they were made and renders
// them all at once (Render). A family has a name, a help text, a type and
// fixed label names; each set of label values is one series, made on first
// use by With and kept for the life of the registry, so a reference to a
// series stays valid and a hot path keeps it instead of looking it up again.
// Series are rendered in the order they were made. A family may also be read
// at scrape time through a callback (AddGaugeFunc), for values another part
// keeps (calls in flight, pool connections).
//
// Counter, Gauge and Histogram change through atomics only: recording a value
// takes no lock. With (the look-up of a labelled series) and Render take the
// family's lock; a callback is called during Render without any lock of the
// registry held, so it may take locks of its own.
//
// Names and label names are the caller's (fixed texts of the code); label
// values are escaped as the format wants (\\, \", \n). A value that is an
// integer below 2^53 is written without a fraction or an exponent.
//
// Example:
//   auto& runs = metrics::Default().AddCounter("crontab_job_runs_total", "Runs.",
//                                              {"job", "outcome"});
//   runs.With({"wish-reset", "done"}).Inc();
//   std::string page = metrics::Default().Render();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::metrics {

class Counter {
 public:
  void Inc(double by = 1) { v_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  // Sets `v` unless the value is at or past it already.
  void SetMax(double v) {
    double seen = v_.load(std::memory_order_relaxed);
    while (seen < v && !v_.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
  }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Counts observations into fixed buckets (upper bounds, ascending; the +Inf
// bucket is implicit).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Bucket bounds for run lengths of jobs (1 s to 2 h) and for remote calls
// (1 ms to 10 s).
const std::vector<double>& JobBuckets();
const std::vector<double>& CallBuckets();

enum class Type { kCounter, kGauge, kHistogram };

// One family: a metric name with its series.
template <class M>
class Family {
 public:
  // The series of `values` (one per label name), made on first use.
  M& With(const std::vector<std::string>& values);
  // The series without labels (a family made with no label names).
  M& Get() { return With({}); }

 private:
  friend class Registry;
  Family(std::vector<std::string> labels, std::vector<double> bounds)
      : labels_(std::move(labels)), bounds_(std::move(bounds)) {}
  std::vector<std::pair<std::vector<std::string>, const M*>> series() const;

  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;  // histograms only
  mutable Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> byValues_ GUARDED_BY(mu_);
  std::vector<std::pair<std::vector<std::string>, const M*>> order_ GUARDED_BY(mu_);
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A name made twice yields the family made first (same type and labels
  // required; a mismatch throws std::logic_error: a fault of the code).
  Family<Counter>& AddCounter(const std::string& name, const std::string& help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help,
                          std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<double> bounds, std::vector<std::string> labels = {});
  // A gauge without labels whose value `read` gives at every Render. A name
  // made twice keeps its first reader.
  void AddGaugeFunc(const std::string& name, const std::string& help, std::function<double()> read);
  // The same for a counter whose total `read` gives (e.g. CPU seconds).
  void AddCounterFunc(const std::string& name, const std::string& help,
                      std::function<double()> read);

  std::string Render() const;

 private:
  struct Entry;
  Entry& add(const std::string& name, const std::string& help, Type type,
             const std::vector<std::string>& labels) REQUIRES(mu_);
  void addFunc(const std::string& name, const std::string& help, Type type,
               std::function<double()> read) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);  // entries never move
};

// The process's registry.
Registry& Default();

// A sample value as the format writes it (exposed for tests).
std::string FormatValue(double v);

}  // namespace crontab::metrics
