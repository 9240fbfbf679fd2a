#include "UpsamplingFilters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Single-precision coefficients of init_filter_8k_9, by bit pattern.
constexpr uint32_t kFilter8k9A[9] = {0x3AB97437, 0xBA9AF9D6, 0x3B6E9996, 0xBAA49848, 0x3B81685D,
                                     0xBAA49848, 0x3B6E9996, 0xBA9AF9D6, 0x3AB97437};
constexpr uint32_t kFilter8k9B[9] = {0x3F800000, 0xC0B80D83, 0x417EEDD6, 0xC1DA3437, 0x41FAC48F,
                                     0xC1C5876E, 0x41505A9D, 0xC087012F, 0x3F262355};

// Q14 coefficient sets of the fixed-point series, one row per section.
struct BiquadRow {
  int a2, a2d, a2e, b, c;
};
constexpr BiquadRow kVoroFixedPoint[5] = {
    {2851, -2836, 2851, -17505, 16097},  // 0
    {7467, -7030, 7467, -17610, 15269},  // 1
    {9579, -7366, 9579, -18154, 13561},  // 2
    {7879, -1749, 7879, -19255, 10436},  // 3
    {4425, 6097, 4425, -20452, 7094},    // 4
};

float FloatOfBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

int* CopyInts(const int* from, int n) {
  int* to = new int[static_cast<size_t>(n)];
  std::copy(from, from + n, to);
  return to;
}

int* ZeroInts(int n) { return new int[static_cast<size_t>(n)](); }

}  // namespace

iir_filter* init_filter(const float* a, int na, const float* b, int nb) {
  auto* f = new iir_filter;
  f->na = na;
  f->nb = nb;
  f->a = new float[static_cast<size_t>(na)];
  f->b = new float[static_cast<size_t>(nb)];
  std::copy(a, a + na, f->a);
  std::copy(b, b + nb, f->b);
  f->x = new double[static_cast<size_t>(na)]();
  f->y = new double[static_cast<size_t>(nb)]();
  return f;
}

void reset_filter(iir_filter* f) {
  std::fill(f->x, f->x + f->na, 0.0);
  std::fill(f->y, f->y + f->nb, 0.0);
}

void destroy_filter(iir_filter* f) {
  if (f == nullptr) return;
  delete[] f->a;
  delete[] f->b;
  delete[] f->x;
  delete[] f->y;
  delete f;
}

double run_filter(iir_filter* f, double in) {
  for (int i = f->na - 1; i > 0; --i) f->x[i] = f->x[i - 1];
  f->x[0] = in;
  for (int j = f->nb - 1; j > 0; --j) f->y[j] = f->y[j - 1];
  double out = 0;
  for (int i = 0; i < f->na; ++i) out += static_cast<double>(f->a[i]) * f->x[i];
  for (int j = 1; j < f->nb; ++j) out -= static_cast<double>(f->b[j]) * f->y[j];
  f->y[0] = out;
  return out;
}

iir_filter* init_filter_8k_9() {
  float a[9], b[9];
  for (int i = 0; i < 9; ++i) {
    a[i] = FloatOfBits(kFilter8k9A[i]);
    b[i] = FloatOfBits(kFilter8k9B[i]);
  }
  return init_filter(a, 9, b, 9);
}

merged_biquad_series* init_filter(int num, short scale, const int* a2, const int* a2d, const int* a2e, const int* b,
                                  const int* c) {
  auto* s = new merged_biquad_series;
  s->num_biquads = num;
  s->scale_divider_bits = scale;
  // One node more than sections: every section gets applied.
  s->y = ZeroInts(num + 1);
  s->y_d1 = ZeroInts(num + 1);
  s->y_d2 = ZeroInts(num + 1);
  s->a2 = CopyInts(a2, num);
  s->a2d = CopyInts(a2d, num);
  s->a2e = CopyInts(a2e, num);
  s->b = CopyInts(b, num);
  s->c = CopyInts(c, num);
  return s;
}

void reset_filter(merged_biquad_series* s) {
  std::fill(s->y, s->y + s->num_biquads + 1, 0);
  std::fill(s->y_d1, s->y_d1 + s->num_biquads + 1, 0);
  std::fill(s->y_d2, s->y_d2 + s->num_biquads + 1, 0);
}

void destroy_filter(merged_biquad_series* s) {
  if (s == nullptr) return;
  for (int* p : {s->y, s->y_d1, s->y_d2, s->a2, s->a2d, s->a2e, s->b, s->c}) delete[] p;
  delete s;
}

short run_filter(merged_biquad_series* s, short in) {
  s->y[0] = in >> 2;
  for (int k = 0; k < s->num_biquads; ++k) {
    // 64-bit sums: a resonant section can take 32 bits past their range.
    const int64_t sum = int64_t{s->a2[k]} * s->y[k] + int64_t{s->a2d[k]} * s->y_d1[k] +
                        int64_t{s->a2e[k]} * s->y_d2[k] - int64_t{s->b[k]} * s->y_d1[k + 1] -
                        int64_t{s->c[k]} * s->y_d2[k + 1];
    s->y[k + 1] = static_cast<int>(std::clamp<int64_t>(sum >> s->scale_divider_bits, INT32_MIN / 8, INT32_MAX / 8));
    s->y_d2[k] = s->y_d1[k];
    s->y_d1[k] = s->y[k];
  }
  const int last = s->num_biquads;
  s->y_d2[last] = s->y_d1[last];
  s->y_d1[last] = s->y[last];
  // Times 4, not 8: with every section applied the series passes 0.99 of
  // what reaches node 0, so the output keeps the level of the input.
  return static_cast<short>(std::clamp(4 * s->y[last], -32768, 32767));
}

merged_biquad_series* init_voro_fixedpoint_filter() {
  int a2[5], a2d[5], a2e[5], b[5], c[5];
  for (int k = 0; k < 5; ++k) {
    a2[k] = kVoroFixedPoint[k].a2;
    a2d[k] = kVoroFixedPoint[k].a2d;
    a2e[k] = kVoroFixedPoint[k].a2e;
    b[k] = kVoroFixedPoint[k].b;
    c[k] = kVoroFixedPoint[k].c;
  }
  return init_filter(5, 14, a2, a2d, a2e, b, c);
}
