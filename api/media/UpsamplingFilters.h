#pragma once

#include "VoroExport.h"
// The low-pass filters of the x3 up-sampler (16 kHz to 48 kHz): an order-8
// float IIR filter and a fixed-point series of biquad sections. Each holds
// per-instance history and is used by one thread at a time.

struct iir_filter {
  float* a;   // na feed-forward coefficients
  float* b;   // nb feedback coefficients; b[0] is not used
  double* x;  // past inputs, newest first
  double* y;  // past outputs, newest first
  int na;
  int nb;
};

struct merged_biquad_series {
  int num_biquads;
  short scale_divider_bits;  // the fixed-point scale of the coefficients
  // Node k is the input of section k, node num_biquads its output; node 0
  // is the scaled input. Now, one and two samples ago.
  int* y;
  int* y_d1;
  int* y_d2;
  // Per section: feed-forward for its input now, one and two samples ago;
  // feedback for its output one and two samples ago.
  int* a2;
  int* a2d;
  int* a2e;
  int* b;
  int* c;
};

VORO_API iir_filter* init_filter(const float* a, int na, const float* b, int nb);
VORO_API void reset_filter(iir_filter* filter);
VORO_API void destroy_filter(iir_filter* filter);
VORO_API double run_filter(iir_filter* filter, double in);
// The order-8 low-pass for 48 kHz output, edge near 7.5 kHz.
VORO_API iir_filter* init_filter_8k_9();

VORO_API merged_biquad_series* init_filter(int num, short scale, const int* a2, const int* a2d, const int* a2e, const int* b,
                                  const int* c);
VORO_API void reset_filter(merged_biquad_series* series);
VORO_API void destroy_filter(merged_biquad_series* series);
// Every section in turn, unity gain in the pass band; the result saturates
// to the 16-bit range.
VORO_API short run_filter(merged_biquad_series* series, short in);
// Five Q14 sections: flat to 7.5 kHz at 48 kHz, about -60 dB from 8 kHz.
VORO_API merged_biquad_series* init_voro_fixedpoint_filter();
