// The analysis-request record: one table, plot or data set asked for. The
// module builds the chain (run/zreqlist.h); the host may walk it to show
// what a run will do, so every offset is pinned.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

enum REQ_KIND : int32_t {
    REQ_NONE     = 0,                 // passed over by the run
    REQ_CONC     = 1,                 // concordance
    REQ_CONCDIFF = 2,                 // concordance with differences
    REQ_AUC      = 3,                 // AUC table, or AUC plot
    REQ_AUCDATA  = 4,                 // AUC output data set
    REQ_AUCDIFF  = 5,                 // AUCDiff table, or AUC-difference plot
    REQ_ROCCURVE = 6,                 // ROC curves
    REQ_ROCDATA  = 7,                 // ROC-point output data set
    REQ_IAUC     = 8,                 // integrated AUC table
};

enum CONC_TYPE : uint32_t {
    CONC_NONE    = 0,
    CONC_HARRELL = 1,
    CONC_UNO     = 2,
};

enum ROC_METHOD : uint32_t {
    ROC_NONE      = 0,
    ROC_RECURSIVE = 1,
    ROC_IPCW      = 2,
    ROC_KM        = 3,
    ROC_NNE       = 4,
    ROC_HZ        = 5,
};

enum : int32_t { REQ_DEFREPS = 50 };  // replicates given below 1
constexpr double REQ_DEFSPAN = 0.05;  // NNE span given as 0

struct AnalysisReq {                  // pool A, zero-filled, singly linked
    int32_t kind;                     // REQ_KIND
    int32_t conctype;                 // CONC_TYPE (kinds 1, 2)
    int32_t method;                   // ROC_METHOD (kinds 3 to 8), as given
    uint8_t se;                       // standard errors (kinds 1, 2)
    uint8_t clim;                     // confidence limits (kinds 3, 4, 5)
    uint8_t spanround;                // NNE span rounding (kinds 3 to 8)
    uint8_t curves;                   // curve group (kinds 6, 7)
    uint8_t panel;                    // kind 6: the second panel layout
    uint8_t aucgrp;                   // AUC group (kinds 3, 4, 5, 8)
    uint8_t diffs;                    // differences (kinds 2, 5)
    uint8_t plot;                     // a plot (kinds 3, 5, 6)
    uint8_t curveopt;                 // kind 6: 0 panels, non-zero one plot per time
    uint8_t lattice;                  // resampling weights from the lattice (kinds 1 to 5)
    uint8_t iauc;                     // kind 8
    void *outds;                      // output data set (kinds 4, 7)
    uint32_t seed;                    // kinds 1 to 5
    int32_t reps;                     // replicates (kinds 1 to 5)
    uint32_t hz2;                     // second HZ setting (kinds 3 to 8)
    double alpha;                     // kinds 1 to 5
    double span;                      // NNE span (kinds 3 to 8)
    double tlimit;                    // time limit (all kinds)
    int32_t ntimes;                   // requested times (kinds 3, 5 tables, 6, 7)
    double *times;                    // the RocTimes array itself
    uint32_t hz1;                     // first HZ setting (kinds 3 to 8)
    AnalysisReq *next;
};

RQ_AT(AnalysisReq, kind, 0);
RQ_AT(AnalysisReq, conctype, 4);
RQ_AT(AnalysisReq, method, 8);
RQ_AT(AnalysisReq, se, 12);
RQ_AT(AnalysisReq, iauc, 22);
RQ_AT(AnalysisReq, outds, 24);
RQ_AT(AnalysisReq, seed, 32);
RQ_AT(AnalysisReq, reps, 36);
RQ_AT(AnalysisReq, hz2, 40);
RQ_AT(AnalysisReq, alpha, 48);
RQ_AT(AnalysisReq, span, 56);
RQ_AT(AnalysisReq, tlimit, 64);
RQ_AT(AnalysisReq, ntimes, 72);
RQ_AT(AnalysisReq, times, 80);
RQ_AT(AnalysisReq, hz1, 88);
RQ_AT(AnalysisReq, next, 96);
RQ_SIZE(AnalysisReq, 104);
