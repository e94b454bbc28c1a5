// The indicator stack against a second, deliberately plain reading of the same
// definitions (index loops, explicit checks, no shared code), on long random
// walks and on hand-made edge series.
#include "strategy/indicators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using orvik::strategy::compute_rsi_stack;
using orvik::strategy::IndicatorTable;
using orvik::strategy::mt5_ema;
using orvik::strategy::wilder_rsi;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- reference ------------------------------------------------------------------

std::vector<double> ref_rsi(const std::vector<double>& c, long p) {
    // The length is signed because it is compared with periods that can be zero or negative.
    const long n = static_cast<long>(c.size());
    std::vector<double> out(c.size(), NaN);
    // The first value needs p changes and so p + 1 closes: with p = 14, 14 closes give nothing and
    // 15 give one value, on row 14.
    if (p < 1 || n <= p) return out;
    std::vector<double> gain(c.size(), NaN), loss(c.size(), NaN);
    for (long i = 1; i < n; ++i) {
        double d = c[i] - c[i - 1];
        // A NaN close at row i spoils two changes, i and i + 1. Both stay NaN in gain and loss, so
        // the seed can skip them and the recurrence can carry them on.
        if (std::isnan(d)) continue;
        gain[i] = d > 0 ? d : 0.0;
        loss[i] = d < 0 ? -d : 0.0;
    }
    double sg = 0, sl = 0;
    long k = 0;
    for (long i = 1; i <= p; ++i) {
        if (std::isnan(gain[i])) continue;
        sg += gain[i];
        sl += loss[i];
        ++k;
    }
    // The seed divides by the number of defined changes, not by p. With none in the window it is
    // NaN, and since each later average is built from the one before, the whole result stays
    // undefined.
    double G = k > 0 ? sg / k : NaN;
    double L = k > 0 ? sl / k : NaN;
    for (long i = p; i < n; ++i) {
        // Row p shows the seed itself; the smoothing starts one row later. No NaN check is needed
        // here, as an undefined change makes G and L NaN and they cannot recover on later rows.
        if (i > p) {
            G = (G * (p - 1) + gain[i]) / p;
            L = (L * (p - 1) + loss[i]) / p;
        }
        // L is tested before dividing. A loss of 0 gives 100 if there was any gain, and 50 if both
        // averages are 0, where G / L would be 0 / 0.
        if (std::isnan(G) || std::isnan(L))
            out[i] = NaN;
        else if (L != 0)
            out[i] = 100.0 - 100.0 / (1.0 + G / L);
        else if (G != 0)
            out[i] = 100.0;
        else
            out[i] = 50.0;
    }
    return out;
}

// Seeds with the plain mean of the first p consecutive defined values, placed on the window's last
// row, then moves 2 / (p + 1) of the way to each new value. For {1, NaN, 2, 3, 4, 8} and p = 3 the
// windows at 0 and 1 contain the hole, the one at 2 gives 3 on row 4, and row 5 is 3 + 0.5 * 5 =
// 5.5.
std::vector<double> ref_ema(const std::vector<double>& v, long p) {
    const long n = static_cast<long>(v.size());
    std::vector<double> out(v.size(), NaN);
    if (p < 1) return out;
    long first = -1, defined = 0;
    for (long i = 0; i < n; ++i) {
        if (std::isnan(v[i])) continue;
        if (first < 0) first = i;
        ++defined;
    }
    // When nothing is defined, first is still -1 and defined is 0, so this return also keeps the
    // window search from starting at index -1.
    if (defined < p || first + p > n) return out;
    long start = -1;
    for (long s = first; s <= n - p && start < 0; ++s) {
        bool ok = true;
        for (long j = s; j < s + p; ++j) ok = ok && !std::isnan(v[j]);
        if (ok) start = s;
    }
    if (start < 0) return out;
    double sum = 0;
    for (long j = start; j < start + p; ++j) sum += v[j];
    long seed = start + p - 1;
    out[seed] = sum / p;
    const double a = 2.0 / (p + 1);
    for (long i = seed + 1; i < n; ++i) {
        if (std::isnan(v[i]) || std::isnan(out[i - 1]))
            out[i] = NaN;
        else
            out[i] = out[i - 1] + a * (v[i] - out[i - 1]);
    }
    return out;
}

struct Periods {
    long r, f, s;
};

std::string describe(const Periods& p) {
    return "periods " + std::to_string(p.r) + "/" + std::to_string(p.f) + "/" + std::to_string(p.s);
}

// Same NaN pattern, and within 1e-9 where defined.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::isnan(got[i]), std::isnan(want[i])) << what << " row " << i << " got " << got[i] << " want "
                                                           << want[i];
        if (!std::isnan(want[i])) {
            ASSERT_NEAR(got[i], want[i], 1e-9) << what << " row " << i;
        }
    }
}

// Stricter than ==: 0.0 and -0.0 compare equal but differ in their bytes. Two NaN count as the
// same whatever their bits.
void expect_bitwise(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0)
            << what << " row " << i << " got " << got[i] << " want " << want[i];
    }
}

// The stack three ways: reference, separate public calls, the fused pass.
void check_stack(const std::vector<double>& closes, const Periods& p, const std::string& label) {
    // Each reference stage is fed by the reference stage before it, never by the tested output, so
    // an error in the tested RSI cannot leak into the expected EMAs.
    auto r = ref_rsi(closes, p.r);
    auto e1 = ref_ema(r, p.f);
    auto e2 = ref_ema(e1, p.s);
    auto rsi = wilder_rsi(closes, p.r);
    auto ema48 = mt5_ema(rsi, p.f);
    auto ema50 = mt5_ema(ema48, p.s);
    std::string what = label + " " + describe(p);
    expect_close(rsi, r, what + " rsi");
    expect_close(ema48, e1, what + " ema48");
    expect_close(ema50, e2, what + " ema50");

    // The fused pass has to match the separate calls bit for bit, and those are held within 1e-9
    // of the reference. A reordered sum in only one of the two paths can be enough to break this.
    IndicatorTable t = compute_rsi_stack(std::span<const double>(closes), p.r, p.f, p.s);
    expect_bitwise(t.rsi, rsi, what + " stack rsi");
    expect_bitwise(t.ema48, ema48, what + " stack ema48");
    expect_bitwise(t.ema50, ema50, what + " stack ema50");
}

std::vector<double> random_walk(std::size_t n, unsigned seed, double start = 2800.0, double sigma = 1.0,
                                int decimals = 2) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, sigma);
    std::vector<double> c(n);
    const double scale = std::pow(10.0, decimals);
    double price = start;
    for (auto& x : c) {
        price += step(rng);
        x = decimals < 0 ? price : std::round(price * scale) / scale;  // decimals < 0: unrounded
    }
    return c;
}

// The sets include p = 1, a first EMA longer than the second, and 3/100/100, whose last column
// starts latest, on row 3 + 100 + 100 - 2 = 201. Test series of 400 or 500 rows are long enough
// for it.
const std::vector<Periods> PERIODS = {{14, 48, 50}, {14, 9, 21}, {2, 3, 4}, {1, 1, 1}, {1, 2, 2},
                                      {7, 1, 5},    {30, 10, 5}, {5, 60, 2}, {3, 100, 100}};

// ---- reference comparisons --------------------------------------------------------

TEST(IndicatorStack, MatchesReferenceOnLongRandomWalks) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // Price scales from synthetic indices to forex quotes.
        double start = seed % 3 == 0 ? 1.08523 : (seed % 3 == 1 ? 2800.0 : 35000.0);
        double sigma = seed % 3 == 0 ? 0.0004 : (seed % 3 == 1 ? 1.5 : 40.0);
        int decimals = seed % 3 == 0 ? 5 : 2;
        auto closes = random_walk(6000, seed, start, sigma, decimals);
        for (const auto& p : PERIODS) check_stack(closes, p, "walk " + std::to_string(seed));
    }
}

TEST(IndicatorStack, MatchesReferenceOnAMillionCloses) {
    auto closes = random_walk(1'000'000, 99);
    check_stack(closes, {14, 48, 50}, "long walk");
}

TEST(IndicatorStack, MatchesReferenceOnEdgeSeries) {
    std::vector<std::pair<std::string, std::vector<double>>> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one close", {5.0}});
    cases.push_back({"flat", std::vector<double>(400, 7.25)});
    std::vector<double> up(400), down(400), zigzag(400), steps(400);
    for (std::size_t i = 0; i < 400; ++i) {
        up[i] = 100.0 + 0.5 * i;
        down[i] = 900.0 - 0.5 * i;
        zigzag[i] = i % 2 ? 101.0 : 99.0;
        steps[i] = 100.0 + static_cast<double>(i / 40);  // long flat runs between single rises
    }
    cases.push_back({"only rising", up});
    cases.push_back({"only falling", down});
    cases.push_back({"zigzag", zigzag});
    cases.push_back({"steps", steps});
    // A rise, then a long flat run: the average gain decays through the subnormal
    // range down to zero while the loss stays 0.
    std::vector<double> decay(20000, 101.0);
    // Row 1 holds the only change. With p = 1 the RSI is 100 there and 50 from row 2 on; with p =
    // 14 the average gain starts at 1 / 14 and is scaled by 13 / 14 on each later row.
    decay[0] = 100.0;
    cases.push_back({"decay to zero", decay});
    // A fall, then rises so small the average loss becomes tiny but not zero.
    std::vector<double> tiny(3000);
    tiny[0] = 1e-290;
    for (std::size_t i = 1; i < tiny.size(); ++i) tiny[i] = i == 1 ? 0.5e-290 : tiny[i - 1] + 1e-305;
    cases.push_back({"tiny moves", tiny});
    cases.push_back({"huge prices", random_walk(2000, 5, 1e300, 1e298, -1)});
    // Rounding to 2 decimals would turn these prices into 0 and leave a flat series, hence the -1.
    cases.push_back({"minute prices", random_walk(2000, 6, 1e-200, 1e-202, -1)});
    // For 14/48/50 several of these rows sit next to the seeds on 14, 61 and 110. At 14, change 14
    // is left out of the RSI seed but change 15 enters the recurrence, so only row 14 is defined;
    // 62 and 111 hit the row right after an EMA seed.
    for (std::size_t at : {0u, 3u, 14u, 15u, 40u, 62u, 111u, 250u}) {
        auto c = random_walk(400, 40 + at);
        c[at] = NaN;
        cases.push_back({"NaN close at row " + std::to_string(at), c});
    }
    auto holes = random_walk(400, 77);
    // Rows 0 to 9 leave changes 1 to 10 undefined. Period 14 still seeds from changes 11 to 14,
    // while periods up to 10 find no defined change and stay undefined throughout.
    for (std::size_t i = 0; i < 10; ++i) holes[i] = NaN;
    cases.push_back({"leading NaN run", holes});

    for (const auto& [label, closes] : cases)
        for (const auto& p : PERIODS) check_stack(closes, p, label);
}

// ---- behaviour, as tables ------------------------------------------------------------

TEST(WilderRsi, ShortSeriesAreUndefined) {
    struct Case {
        std::size_t n;
        std::size_t first_defined;  // n when none
    };
    // With the default RSI period of 14, 14 closes hold only 13 changes and 15 hold the 14 needed.
    // The EMA columns stay undefined, as the first EMA needs 62 rows.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{14, 14}, Case{15, 14}, Case{16, 14}}) {
        auto closes = random_walk(c.n, 3);
        auto t = compute_rsi_stack(std::span<const double>(closes));
        ASSERT_EQ(t.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(std::isnan(t.rsi[i]), i < c.first_defined) << "n=" << c.n << " row " << i;
            EXPECT_TRUE(std::isnan(t.ema48[i]));
            EXPECT_TRUE(std::isnan(t.ema50[i]));
        }
    }
}

TEST(WilderRsi, ConstantDirectionsGiveTheTextbookLevels) {
    struct Case {
        const char* name;
        double first, step;
        double rsi;
    };
    // The checks below are exact. Steps of 0.25 are exact in binary, a one-way series has one
    // average at exactly 0, and the mean of equal values, such as 48 * 100 / 48, is again 100,
    // after which the EMA moves by 0.
    for (Case c : {Case{"flat", 50.0, 0.0, 50.0}, Case{"rising", 10.0, 0.25, 100.0}, Case{"falling", 90.0, -0.25, 0.0}}) {
        std::vector<double> closes(300);
        for (std::size_t i = 0; i < closes.size(); ++i) closes[i] = c.first + c.step * static_cast<double>(i);
        auto t = compute_rsi_stack(std::span<const double>(closes));
        for (std::size_t i = 14; i < 300; ++i) ASSERT_EQ(t.rsi[i], c.rsi) << c.name << " row " << i;
        for (std::size_t i = 61; i < 300; ++i) ASSERT_EQ(t.ema48[i], c.rsi) << c.name << " row " << i;
        for (std::size_t i = 110; i < 300; ++i) ASSERT_EQ(t.ema50[i], c.rsi) << c.name << " row " << i;
    }
}

TEST(WilderRsi, SeedLeavesAnUndefinedChangeOutOfTheMean) {
    // p = 4; the close at row 2 is undefined, so changes 2 and 3 are left out and
    // the seed averages changes 1 and 4 only: gains (1, 0) / 2, losses (0, 2) / 2.
    std::vector<double> c = {10.0, 11.0, NaN, 12.0, 10.0, 10.0};
    auto rsi = wilder_rsi(c, 4);
    EXPECT_TRUE(std::isnan(rsi[3]));
    EXPECT_DOUBLE_EQ(rsi[4], 100.0 - 100.0 / (1.0 + 0.5 / 1.0));
    // Row 5: G = (0.5 * 3 + 0) / 4, L = (1 * 3 + 0) / 4.
    EXPECT_DOUBLE_EQ(rsi[5], 100.0 - 100.0 / (1.0 + (1.5 / 4) / (3.0 / 4)));
}

TEST(WilderRsi, AnUndefinedCloseAfterTheSeedEndsEverySeries) {
    auto closes = random_walk(300, 8);
    closes[200] = NaN;
    auto t = compute_rsi_stack(std::span<const double>(closes));
    EXPECT_FALSE(std::isnan(t.rsi[199]));
    EXPECT_FALSE(std::isnan(t.ema50[199]));
    for (std::size_t i = 200; i < 300; ++i) {
        ASSERT_TRUE(std::isnan(t.rsi[i])) << i;
        ASSERT_TRUE(std::isnan(t.ema48[i])) << i;
        ASSERT_TRUE(std::isnan(t.ema50[i])) << i;
    }
}

TEST(RsiStack, FirstDefinedRowsFollowThePeriods) {
    for (const auto& p : PERIODS) {
        auto closes = random_walk(500, 11);
        auto t = compute_rsi_stack(std::span<const double>(closes), p.r, p.f, p.s);
        auto first = [](const std::vector<double>& col) {
            std::size_t i = 0;
            while (i < col.size() && std::isnan(col[i])) ++i;
            return static_cast<long>(i);
        };
        EXPECT_EQ(first(t.rsi), p.r) << describe(p);
        // An EMA seed window starts on the first defined row of its input and ends p - 1 rows
        // later: 14/48/50 gives rows 14, 14 + 47 = 61 and 61 + 49 = 110.
        EXPECT_EQ(first(t.ema48), p.r + p.f - 1) << describe(p);
        EXPECT_EQ(first(t.ema50), p.r + p.f + p.s - 2) << describe(p);
        for (std::size_t i = static_cast<std::size_t>(p.r + p.f + p.s - 2); i < 500; ++i)
            ASSERT_FALSE(std::isnan(t.rsi[i]) || std::isnan(t.ema48[i]) || std::isnan(t.ema50[i])) << i;
    }
}

TEST(RsiStack, DefaultPeriodsOver300CandlesAreDefinedFromRow110) {
    auto closes = random_walk(300, 12);
    auto t = compute_rsi_stack(std::span<const double>(closes));
    EXPECT_TRUE(std::isnan(t.ema50[109]));
    for (std::size_t i = 110; i < 300; ++i)
        ASSERT_FALSE(std::isnan(t.rsi[i]) || std::isnan(t.ema48[i]) || std::isnan(t.ema50[i])) << i;
}

TEST(RsiStack, Ema48SeedIsThePlainMeanOfTheRsiThenOneStepTowardTheNext) {
    auto closes = random_walk(300, 13);
    auto t = compute_rsi_stack(std::span<const double>(closes));
    double sum = 0;
    for (std::size_t i = 14; i <= 61; ++i) sum += t.rsi[i];
    // Rows 14 to 61 are 48 values. The comparison is exact, so it depends on adding from the
    // oldest row up and dividing once; another order of summing can change the last bit.
    EXPECT_EQ(t.ema48[61], sum / 48);
    EXPECT_EQ(t.ema48[62], t.ema48[61] + 2.0 / 49.0 * (t.rsi[62] - t.ema48[61]));
    // The second EMA is taken over the first, not over the RSI.
    double sum2 = 0;
    for (std::size_t i = 61; i <= 110; ++i) sum2 += t.ema48[i];
    EXPECT_EQ(t.ema50[110], sum2 / 50);
}

TEST(RsiStack, KeepsTheCandleTimesAsRowKeys) {
    orvik::strategy::CandleTable candles;
    auto closes = random_walk(130, 14);
    for (std::size_t i = 0; i < closes.size(); ++i)
        candles.push_back(orvik::strategy::BarTime(std::chrono::seconds(1714564800 + 60 * i)), closes[i], closes[i],
                          closes[i], closes[i], 1);
    auto t = compute_rsi_stack(candles, 5, 6, 7);
    EXPECT_EQ(t.time, candles.time);
    expect_bitwise(t.rsi, wilder_rsi(closes, 5), "rsi");
}

TEST(RsiStack, ReusedTableIsRewrittenWhole) {
    IndicatorTable t;
    auto long_walk = random_walk(800, 15);
    // The table is filled with 800 rows first. Anything the second call failed to overwrite would
    // show as a wrong length, or as a number after row 150 where the fresh table has NaN.
    orvik::strategy::compute_rsi_stack_into(long_walk, 14, 48, 50, t);
    std::vector<double> shorter(long_walk.begin(), long_walk.begin() + 300);
    shorter[150] = NaN;  // leaves NaN where the first call wrote values
    orvik::strategy::compute_rsi_stack_into(shorter, 14, 48, 50, t);
    auto fresh = compute_rsi_stack(std::span<const double>(shorter));
    expect_bitwise(t.rsi, fresh.rsi, "rsi");
    expect_bitwise(t.ema48, fresh.ema48, "ema48");
    expect_bitwise(t.ema50, fresh.ema50, "ema50");
}

TEST(Mt5Ema, SeedWindowAndUndefinedInputs) {
    struct Case {
        const char* name;
        std::vector<double> in;
        long period;
        std::vector<double> out;
    };
    const double a3 = 2.0 / 4.0;
    // With period 3 the factor is 0.5, so the expected values are exact and can be compared
    // bitwise. In the case with no window, 5 values are defined but never 3 in a row, so counting
    // them is not enough.
    std::vector<Case> cases = {
        {"seed on the window's last row", {1, 2, 3, 4}, 3, {NaN, NaN, 2, 2 + a3 * (4 - 2)}},
        {"leading NaN skipped", {NaN, 3, 6, 9}, 3, {NaN, NaN, NaN, 6}},
        {"hole inside the first window moves the seed", {1, NaN, 2, 3, 4, 8}, 3, {NaN, NaN, NaN, NaN, 3, 3 + a3 * 5}},
        {"NaN after the seed ends the series", {2, 4, 6, NaN, 8, 10}, 3, {NaN, NaN, 4, NaN, NaN, NaN}},
        {"fewer defined values than the period", {1, NaN, 2, NaN, 3}, 3, {NaN, NaN, NaN, NaN, NaN}},
        {"no window of p consecutive values", {1, 2, NaN, 3, 4, NaN, 5}, 3, {NaN, NaN, NaN, NaN, NaN, NaN, NaN}},
        {"defined values start too late", {NaN, NaN, 1, 2}, 3, {NaN, NaN, NaN, NaN}},
        {"period 1 copies the input", {5, 6, 7}, 1, {5, 6, 7}},
        {"period 0 is undefined", {5, 6, 7}, 0, {NaN, NaN, NaN}},
        {"negative period is undefined", {5, 6, 7}, -3, {NaN, NaN, NaN}},
    };
    for (const auto& c : cases) {
        expect_bitwise(mt5_ema(c.in, c.period), c.out, c.name);
        // The reference is held to the same hand-written rows, so it is not judged only by its
        // agreement with the tested code.
        expect_close(ref_ema(c.in, c.period), c.out, std::string("reference: ") + c.name);
    }
}

TEST(WilderRsi, NonPositivePeriodsAreUndefined) {
    auto closes = random_walk(50, 16);
    for (long p : {0L, -1L}) {
        for (double v : wilder_rsi(closes, p)) ASSERT_TRUE(std::isnan(v));
        auto t = compute_rsi_stack(std::span<const double>(closes), p, 3, 3);
        for (std::size_t i = 0; i < t.size(); ++i) ASSERT_TRUE(std::isnan(t.rsi[i]) && std::isnan(t.ema50[i]));
    }
}

}  // namespace
