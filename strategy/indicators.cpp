#include "strategy/indicators.h"

#include <algorithm>
#include <cmath>
#include <limits>

// The FMA form of Wilder's step is chosen at run time on x86-64, so the library
// runs on any x86-64 machine and uses the fused instructions where they exist.
#if defined(__x86_64__) && defined(__GNUC__)
#define ORVIK_HAVE_FMA_DISPATCH 1
#else
#define ORVIK_HAVE_FMA_DISPATCH 0
#endif

namespace orvik::strategy {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Gain and loss of one change. std::max(x, 0.0) is (x < 0) ? 0 : x, so an undefined
// change stays undefined instead of turning into a zero gain.
inline double gain_of(double d) { return std::max(d, 0.0); }
inline double loss_of(double d) { return std::max(-d, 0.0); }

// One step of Wilder's smoothing, in the terminal's order: (avg * (p-1) + x) / p.
struct WilderStep {
    double pm1;
    double p;
    double operator()(double avg, double x) const { return (avg * pm1 + x) / p; }
};

inline double rsi_value(double G, double L) {
    if (L != 0) return 100.0 - 100.0 / (1.0 + G / L);  // NaN in either gives NaN
    if (G == 0) return 50.0;
    if (G > 0) return 100.0;
    return NaN;  // no loss but the average gain itself is undefined
}

// Wilder averages at the seed row p: means of the defined gains and losses of
// rows 1..p. Requires close.size() > p.
struct RsiSeed {
    double G;
    double L;
};

RsiSeed rsi_seed(const double* c, std::size_t p) {
    double sum_gain = 0.0;
    double sum_loss = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 1; i <= p; ++i) {
        double d = c[i] - c[i - 1];
        if (std::isnan(d)) continue;
        sum_gain += gain_of(d);
        sum_loss += loss_of(d);
        ++count;
    }
    if (count == 0) return {NaN, NaN};
    double k = static_cast<double>(count);
    return {sum_gain / k, sum_loss / k};
}

inline double ema_alpha(std::int64_t period) { return 2.0 / (static_cast<double>(period) + 1.0); }

// The terminal's EMA fed one row at a time. Before the seed it counts the run of
// consecutive defined inputs; the first run that reaches p rows seeds the EMA with
// the plain mean of those p inputs (read back from `in`). After the seed the
// recurrence alone carries NaN forward: once an input or the previous output is
// NaN, every later output is NaN, which is exactly "the series does not restart".
class EmaStream {
public:
    explicit EmaStream(std::int64_t period)
        : usable_(period >= 1), p_(period >= 1 ? static_cast<std::size_t>(period) : 0),
          pd_(static_cast<double>(period)), a_(ema_alpha(period)) {}

    double push(const double* in, std::size_t i) {
        double v = in[i];
        if (active_) {
            prev_ = prev_ + a_ * (v - prev_);
            return prev_;
        }
        if (!usable_) return NaN;
        if (std::isnan(v)) {
            run_ = 0;
            return NaN;
        }
        if (++run_ < p_) return NaN;
        double sum = 0.0;
        for (std::size_t k = i + 1 - p_; k <= i; ++k) sum += in[k];
        prev_ = sum / pd_;
        active_ = true;
        return prev_;
    }

    bool active() const { return active_; }
    double value() const { return prev_; }
    double alpha() const { return a_; }

private:
    bool usable_;
    std::size_t p_;
    double pd_;
    double a_;
    std::size_t run_ = 0;
    bool active_ = false;
    double prev_ = NaN;
};

// The steady part of the stack, once both EMAs carry values: per row one Wilder
// step for each average, the RSI, and one step of each EMA.
struct SteadyState {
    double G, L, f, s;
};
struct SteadyParams {
    std::int64_t rsi_period;
    double a1, a2;
};

template <class Step>
[[gnu::always_inline]] inline void steady_rows(const Step& step, const SteadyParams& sp, const double* c,
                                               std::size_t i, std::size_t n, SteadyState& st, double* rsi,
                                               double* e1, double* e2) {
    double G = st.G, L = st.L, f = st.f, s = st.s;
    const double a1 = sp.a1, a2 = sp.a2;
    for (; i < n; ++i) {
        double d = c[i] - c[i - 1];
        G = step(G, gain_of(d));
        L = step(L, loss_of(d));
        double r = rsi_value(G, L);
        f = f + a1 * (r - f);
        s = s + a2 * (f - s);
        rsi[i] = r;
        e1[i] = f;
        e2[i] = s;
    }
    st = {G, L, f, s};
}

void steady_div(const SteadyParams& sp, const double* c, std::size_t i, std::size_t n, SteadyState& st, double* rsi,
                double* e1, double* e2) {
    const WilderStep step{static_cast<double>(sp.rsi_period - 1), static_cast<double>(sp.rsi_period)};
    steady_rows(step, sp, c, i, n, st, rsi, e1, e2);
}

#if ORVIK_HAVE_FMA_DISPATCH
// Wilder's step (avg * (p-1) + x) / p with the same correctly rounded quotient as
// the division, but without the divider's latency in the loop-carried chain.
// With inv = RN(1/p) and k = 1 - p*inv (|k| <= 2^-53), the exact quotient is
//   H / p = H * inv + (H / p) * k.
// The small second term only needs a rough estimate of H / p, which comes from
// avg directly (off the chain): c = avg * RN(c1*k) + x * RN(inv*k), c1 = RN((p-1)/p).
// One fma then gives RN(H * inv + c). Its error against H / p is about
// |H/p| * 2^-104, while for an integer p the quotient of a normal H is never
// closer than u/(4p) to a rounding tie (u its ulp), so the result is the
// division's, bit for bit. Outside the normal range (zero, tiny, huge, inf, NaN)
// the plain division runs instead.
struct FmaWilderStep {
    double pm1, p, inv, ck, invk;
    explicit FmaWilderStep(std::int64_t period)
        : pm1(static_cast<double>(period - 1)), p(static_cast<double>(period)), inv(1.0 / p) {
        const double k = fma_exact_residual(p, inv);
        ck = (pm1 / p) * k;
        invk = inv * k;
    }
    [[gnu::always_inline]] double operator()(double avg, double x) const {
        double H = avg * pm1 + x;
        double c = std::fma(avg, ck, x * invk);
        double q = std::fma(H, inv, c);
        if (__builtin_expect(!(std::fabs(H) >= 0x1p-960 && std::fabs(H) <= 0x1p+1000), 0)) q = H / p;
        return q;
    }
    // 1 - p * inv in one rounding.
    [[gnu::target("fma")]] static double fma_exact_residual(double p, double inv) { return std::fma(-p, inv, 1.0); }
};

[[gnu::target("fma")]] void steady_fma(const SteadyParams& sp, const double* c, std::size_t i, std::size_t n,
                                       SteadyState& st, double* rsi, double* e1, double* e2) {
    if (sp.rsi_period == 1) {
        // (avg * 0 + x) / 1: the division is exact; keep the plain form.
        steady_div(sp, c, i, n, st, rsi, e1, e2);
        return;
    }
    const FmaWilderStep step(sp.rsi_period);
    steady_rows(step, sp, c, i, n, st, rsi, e1, e2);
}

bool cpu_has_fma() {
    static const bool has = __builtin_cpu_supports("fma");
    return has;
}
#endif

}  // namespace

std::vector<double> wilder_rsi(std::span<const double> close, std::int64_t period) {
    const std::size_t n = close.size();
    std::vector<double> out(n, NaN);
    if (period < 1 || n <= static_cast<std::size_t>(period)) return out;
    const std::size_t p = static_cast<std::size_t>(period);
    const double* c = close.data();
    const WilderStep step{static_cast<double>(period - 1), static_cast<double>(period)};

    auto [G, L] = rsi_seed(c, p);
    out[p] = rsi_value(G, L);
    for (std::size_t i = p + 1; i < n; ++i) {
        double d = c[i] - c[i - 1];
        G = step(G, gain_of(d));
        L = step(L, loss_of(d));
        out[i] = rsi_value(G, L);
    }
    return out;
}

std::vector<double> mt5_ema(std::span<const double> values, std::int64_t period) {
    const std::size_t n = values.size();
    std::vector<double> out(n, NaN);
    if (period < 1 || n < static_cast<std::size_t>(period)) return out;
    const double* v = values.data();
    EmaStream ema(period);
    std::size_t i = 0;
    for (; i < n && !ema.active(); ++i) out[i] = ema.push(v, i);
    const double a = ema.alpha();
    double prev = ema.value();
    for (; i < n; ++i) {
        prev = prev + a * (v[i] - prev);
        out[i] = prev;
    }
    return out;
}

void compute_rsi_stack_into(std::span<const double> close, std::int64_t rsi_period, std::int64_t ema_fast,
                            std::int64_t ema_slow, IndicatorTable& out) {
    const std::size_t n = close.size();
    // Every row below is written exactly once, so a reused table costs no extra pass.
    out.rsi.resize(n);
    out.ema48.resize(n);
    out.ema50.resize(n);
    double* rsi = out.rsi.data();
    double* e1 = out.ema48.data();
    double* e2 = out.ema50.data();
    auto undefined_from = [&](std::size_t row) {
        std::fill(rsi + row, rsi + n, NaN);
        std::fill(e1 + row, e1 + n, NaN);
        std::fill(e2 + row, e2 + n, NaN);
    };
    if (rsi_period < 1 || n <= static_cast<std::size_t>(rsi_period)) {
        undefined_from(0);
        return;
    }

    const std::size_t p = static_cast<std::size_t>(rsi_period);
    const double* c = close.data();
    const WilderStep step{static_cast<double>(rsi_period - 1), static_cast<double>(rsi_period)};
    EmaStream fast(ema_fast);
    EmaStream slow(ema_slow);
    std::fill(rsi, rsi + p, NaN);
    std::fill(e1, e1 + p, NaN);
    std::fill(e2, e2 + p, NaN);

    // All three series in one pass: the RSI, the first EMA over it and the second
    // EMA over that are three independent dependency chains per row, so the CPU
    // overlaps them instead of waiting on each series in turn.
    auto [G, L] = rsi_seed(c, p);
    std::size_t i = p;
    // Until both EMAs are seeded, each row goes through the seed searches.
    for (; i < n; ++i) {
        if (i > p) {
            double d = c[i] - c[i - 1];
            G = step(G, gain_of(d));
            L = step(L, loss_of(d));
        }
        rsi[i] = rsi_value(G, L);
        e1[i] = fast.push(rsi, i);
        e2[i] = slow.push(e1, i);
        if (slow.active()) {
            ++i;
            break;
        }
        // Undefined averages never recover, and neither EMA can seed from NaN
        // from here on: the rest of every column stays NaN.
        if (std::isnan(G) || std::isnan(L)) {
            undefined_from(i + 1);
            return;
        }
    }
    if (i >= n) return;

    // Steady state: plain recurrences; NaN carries forward by itself.
    SteadyState st{G, L, fast.value(), slow.value()};
    const SteadyParams sp{rsi_period, fast.alpha(), slow.alpha()};
#if ORVIK_HAVE_FMA_DISPATCH
    if (cpu_has_fma()) {
        steady_fma(sp, c, i, n, st, rsi, e1, e2);
        return;
    }
#endif
    steady_div(sp, c, i, n, st, rsi, e1, e2);
}

IndicatorTable compute_rsi_stack(std::span<const double> close, std::int64_t rsi_period, std::int64_t ema_fast,
                                 std::int64_t ema_slow) {
    IndicatorTable t;
    compute_rsi_stack_into(close, rsi_period, ema_fast, ema_slow, t);
    return t;
}

IndicatorTable compute_rsi_stack(const CandleTable& candles, std::int64_t rsi_period, std::int64_t ema_fast,
                                 std::int64_t ema_slow) {
    IndicatorTable t;
    t.time = candles.time;
    compute_rsi_stack_into(candles.close, rsi_period, ema_fast, ema_slow, t);
    return t;
}

}  // namespace orvik::strategy
