#pragma once
// Order-flow statistics advanced once per displayed frame. Windows live in fixed rings so that
// a frame never allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvane {

// Fixed-capacity FIFO: the bound plus one slot, matching "push then evict" without growth.
template <class T, std::size_t Capacity>
class Ring {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    static constexpr std::size_t capacity() { return Capacity; }

    void push_back(T value) {
        slots_[(head_ + size_) % Capacity] = value;
        if (size_ < Capacity) {
            ++size_;
        } else {
            head_ = (head_ + 1) % Capacity;
        }
    }
    T pop_front() {
        T value = slots_[head_];
        head_ = (head_ + 1) % Capacity;
        --size_;
        return value;
    }
    const T& operator[](std::size_t i) const { return slots_[(head_ + i) % Capacity]; }

  private:
    std::array<T, Capacity> slots_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct FrameMetrics {
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

struct MetricsTracker {
    std::optional<double> last_best_bid;
    Ring<double, 21> pressure_history;
    Ring<double, 6> window_5;
    Ring<double, 21> window_20;
    Ring<double, 101> window_100;
    Ring<std::int8_t, 21> tick_history;
    double sum_5 = 0.0;
    double sum_20 = 0.0;
    double sum_100 = 0.0;
};

// Appends to the window and its running sum; evicts (and subtracts) the oldest past `bound`.
// The sums are only ever adjusted this way, never recomputed from the contents.
template <std::size_t Capacity>
void push_window(Ring<double, Capacity>& window, double& sum, std::size_t bound, double value) {
    window.push_back(value);
    sum += value;
    if (window.size() > bound) sum -= window.pop_front();
}

FrameMetrics update_frame(MetricsTracker& tracker, std::int64_t bid_total, std::int64_t ask_total,
                          std::optional<double> best_bid);

}  // namespace quorvane
