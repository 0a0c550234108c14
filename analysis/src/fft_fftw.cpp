// RealPower through FFTW3.
#include <fftw3.h>

#include <mutex>
#include <new>

#include "fft.hpp"

namespace vq::analysis::detail {
namespace {
// FFTW's planner keeps global state: plans are made and destroyed under this lock alone;
// executing a plan on its own arrays needs none.
std::mutex plannerMutex;
}  // namespace

struct RealPower::Plan {
  std::size_t n = 0;
  double* in = nullptr;
  fftw_complex* out = nullptr;
  fftw_plan plan = nullptr;
};

bool HaveFft() { return true; }

RealPower::RealPower(std::size_t n) : plan_(std::make_unique<Plan>()) {
  plan_->n = n;
  plan_->in = fftw_alloc_real(n);
  plan_->out = fftw_alloc_complex(n / 2 + 1);
  if (plan_->in == nullptr || plan_->out == nullptr) {
    fftw_free(plan_->in);
    fftw_free(plan_->out);
    throw std::bad_alloc();
  }
  std::lock_guard<std::mutex> lock(plannerMutex);
  // Estimated, not measured: measuring would overwrite the block and take longer than
  // the few transforms of one spectrum.
  plan_->plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), plan_->in, plan_->out, FFTW_ESTIMATE);
  if (plan_->plan == nullptr) {
    fftw_free(plan_->in);
    fftw_free(plan_->out);
    throw std::bad_alloc();
  }
}

RealPower::~RealPower() {
  {
    std::lock_guard<std::mutex> lock(plannerMutex);
    fftw_destroy_plan(plan_->plan);
  }
  fftw_free(plan_->in);
  fftw_free(plan_->out);
}

std::span<double> RealPower::Input() { return {plan_->in, plan_->n}; }

void RealPower::Add(std::span<double> power) {
  fftw_execute(plan_->plan);
  for (std::size_t k = 0; k <= plan_->n / 2 && k < power.size(); ++k)
    power[k] += plan_->out[k][0] * plan_->out[k][0] + plan_->out[k][1] * plan_->out[k][1];
}

}  // namespace vq::analysis::detail
