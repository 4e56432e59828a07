/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The records of /dev/korvanteth, their requests and flags: one declaration
 * for the module (korvanteth.c) and for the program that configures it
 * (src/engine/linux_input/kernel_device.h). Kernel types only, so that it
 * builds in the kernel and in user space alike. Every field sits at its
 * natural alignment, so the records have no padding and need no packing.
 * Little-endian, as on the only target.
 */
#ifndef KORVANTETH_IOCTL_H
#define KORVANTETH_IOCTL_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* KV_IOC_SET_V2: the whole engine in one record. */
struct kv_params {
	__u32 rate;		/* presses per second per channel */
	__u32 hold_us;		/* 0: automatic */
	__u32 min_gap_us;
	__u32 arm_us;
	__u32 tap_us;
	__u32 ramp_start_rate;
	__u32 ramp_ms;
	__u32 fps;
	__u32 edges_per_frame;
	__u16 primary_code;
	__u16 secondary_code;	/* 0: none */
	__u16 trigger_code;
	__u16 boost_code;	/* 0: none */
	__u16 estop_code;	/* 0: none */
	__u16 reserved0;	/* 0 */
	__u8 mode;		/* 0 hold, 1 toggle */
	__u8 profile;
	__u8 dual_active;
	__u8 flags;		/* KV_FLAG_* */
	__u8 wave_burst_count;	/* 1 to 12 */
	__u8 wave_flush_100us;
	__u16 reserved1;	/* 0 */
};

/* KV_IOC_SET: the first module's record. */
struct kv_params_v1 {
	__u32 rate;
	__u32 hold_us;
	__u16 primary_code;
	__u16 reserved;
};

/* KV_IOC_STATS */
struct kv_stats {
	__u64 presses;
	__u64 jitter_ns;
};

/* KV_IOC_INFO */
struct kv_info {
	__u64 primary_presses;
	__u64 secondary_presses;
	__u64 max_jitter_ns;
	__u64 jitter_sum_ns;
	__u64 jitter_samples;
	__u64 t2f_ns;
	__u64 t2f_min_ns;
	__u64 missed;
	__u64 reserved0;
	__u32 active;
	__u32 reserved1;
	__u32 reserved2;
	__u32 version;
};

#define KV_IOC_TYPE 0x6B
#define KV_IOC_SET _IOW(KV_IOC_TYPE, 1, struct kv_params_v1)
#define KV_IOC_STATS _IOR(KV_IOC_TYPE, 2, struct kv_stats)
#define KV_IOC_SET_V2 _IOW(KV_IOC_TYPE, 3, struct kv_params)
#define KV_IOC_INFO _IOR(KV_IOC_TYPE, 4, struct kv_info)

#define KV_FLAG_ARMED 0x01
#define KV_FLAG_SECONDARY_MOUSE 0x02
#define KV_FLAG_START 0x04
/*
 * Since version 3: armed but paused. Nothing is pressed and no key stays
 * down; the trigger is still followed, so that one held at the resume fires
 * again (hold mode), while a toggled run ends and stays off. Older modules
 * refuse the bit (EINVAL).
 */
#define KV_FLAG_PAUSED 0x08

/*
 * Floors: the program never asks for more than 10000 presses a second per
 * channel (rate and ramp start rate alike); anything beyond is refused, not
 * clamped, so each channel costs at most 20000 timer callbacks a second. A
 * fixed hold (hold_us not 0) below KV_MIN_HOLD_US is refused too.
 */
#define KV_MAX_RATE 10000U
#define KV_MIN_HOLD_US 50U

#endif /* KORVANTETH_IOCTL_H */
