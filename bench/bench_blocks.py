"""Fused off-edge impedance blocks and enrichment blocks against numpy.

Off-edge blocks: two parallel wires of 300 segments (B-spline bases of degree
D on each), the block of wire-1 bases against wire-2 bases, rule orders 8 and
9; members plain, _refl (second wire mirrored below a ground), _ek with every
and with no segment pair eligible. Each is timed against
  (a) numpy: moment tensor over explicit rule points + einsum Galerkin combine,
  (b) the compiled moment entry + dense (or weighted) assembly,
with peak memory (tracemalloc sees numpy arrays; the fused block's C++ point
tables are added from their known size), and scanned over 1..16 threads beside
the bare quadrature loop with the same number of point pairs.

Enrichment: 2000 polynomial bases (degree 1, two pieces), 24 enrichments,
16-point rule, against a chunked numpy version of the same double sums.

    scripts/devenv python3 bench/bench_blocks.py [--quick]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy reference on one thread

import ctypes  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import _accelerators as acc  # noqa: E402
import harness  # noqa: E402
from reference.blocks import fresnel_weights  # noqa: E402

QUICK = "--quick" in sys.argv
N_SEG = 300
A2 = (1e-3) ** 2
K = 2.0 * np.pi / 1.0
OMEGA = 2.0 * np.pi * 3e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
REFL = (complex(10.0, -3.0), 0.0, 1.0)
A_EK = 1e-3


def gauss01(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def wire(n_seg, length, start, direction=(0.0, 0.0, 1.0)):
    d = np.asarray(direction, float)
    s = np.linspace(0.0, length, n_seg + 1)
    pts = np.asarray(start, float)[None, :] + s[:, None] * d[None, :]
    segl, segr = pts[:-1].copy(), pts[1:].copy()
    tan = np.repeat(d[None, :], n_seg, axis=0)
    return segl, segr, tan


def bspline_basis(n_seg, h, D):
    """Uniform B-splines of degree D on one wire: support and u-coefficients."""
    n_basis = n_seg - D
    supp = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    polys = np.zeros((n_basis, D + 1, D + 1))
    if D == 1:
        polys[:, 0] = [0.0, 1.0 / h]
        polys[:, 1] = [1.0, -1.0 / h]
    else:
        polys[:, 0] = [0.0, 0.0, 0.5 / h**2]
        polys[:, 1] = [0.5, 1.0 / h, -1.0 / h**2]
        polys[:, 2] = [0.5, -1.0 / h, 0.5 / h**2]
    return supp.astype(np.int64), polys


def make_sides(D, mirrored=False):
    L = 1.5
    h = L / N_SEG
    supp, polys = bspline_basis(N_SEG, h, D)
    l1, r1, t1 = wire(N_SEG, L, (0.0, 0.0, 0.2))
    l2, r2, t2 = wire(N_SEG, L, (0.25, 0.1, 0.3))
    if mirrored:
        flip = np.array([1.0, 1.0, -1.0])
        l2, r2, t2 = l2 * flip, r2 * flip, t2 * flip
    I = dict(supp=supp, polys=polys, segl=l1, segr=r1, tan=t1)
    J = dict(supp=supp, polys=polys, segl=l2, segr=r2, tan=t2)
    return I, J


# --- numpy reference: moments over explicit rule points, then einsum combine ----

def numpy_moments(I, J, D, t, w, ek=None):
    Li = np.linalg.norm(I["segr"] - I["segl"], axis=1)
    Lj = np.linalg.norm(J["segr"] - J["segl"], axis=1)
    Pi = I["segl"][:, None, :] * (1 - t)[None, :, None] + I["segr"][:, None, :] * t[None, :, None]
    Pj = J["segl"][:, None, :] * (1 - t)[None, :, None] + J["segr"][:, None, :] * t[None, :, None]
    NM = D + 1
    Jm = np.empty((NM, NM, len(Li), len(Lj)), complex)
    Wi = [(Li[:, None] * w) * (Li[:, None] * t) ** p for p in range(NM)]
    Wj = [(Lj[:, None] * w) * (Lj[:, None] * t) ** p for p in range(NM)]
    acc_ = np.zeros((NM, NM, len(Li), len(Lj)), complex)
    for a in range(len(t)):  # one row node at a time keeps the temporaries small
        d = Pi[:, a, None, None, :] - Pj[None, :, :, :]
        R = np.sqrt(np.einsum("ijbc,ijbc->ijb", d, d) + A2)
        G = np.exp(-1j * K * R) / (4 * np.pi * R)
        if ek is not None:
            x = K * R
            T1 = A_EK**4 / (4 * R**4)
            T2 = A_EK**2 / (2 * R**2)
            fac = 1 + T1 * (3 - x * x + 3j * x) - T2 * (1 + 1j * x)
            G = np.where(ek[:, :, None], G * fac, G)
        for p in range(NM):
            for q in range(NM):
                acc_[p, q] += Wi[p][:, a, None] * np.einsum("jb,ijb->ij", Wj[q], G)
    Jm[:] = acc_
    return Jm


def numpy_combine(Jm, I, J, wA, wPhi):
    NM = Jm.shape[0]
    si = I["supp"][:, :, None, None]
    sj = J["supp"][None, None, :, :]
    Jg = Jm[:, :, si, sj]
    iA = np.einsum("map,nbq,pqmanb->manb", I["polys"], J["polys"], Jg, optimize=True)
    mult = np.arange(1, NM)
    iPhi = np.einsum("map,nbq,pqmanb->manb", I["polys"][:, :, 1:] * mult,
                     J["polys"][:, :, 1:] * mult, Jg[:-1, :-1], optimize=True)
    zA = np.sum(wA[si, sj] * iA, axis=(1, 3))
    zPhi = np.sum(wPhi[si, sj] * iPhi, axis=(1, 3))
    return 1j * OMEGA * MU * zA + zPhi / (1j * OMEGA * EPS)


def weights(I, J, refl):
    if refl:
        return fresnel_weights(0.5 * (I["segl"] + I["segr"]), 0.5 * (J["segl"] + J["segr"]),
                               I["tan"], J["tan"], *REFL)
    td = I["tan"] @ J["tan"].T
    return td, np.ones_like(td)


def peak_bytes(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def timed_once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


# --- the off-edge blocks ---------------------------------------------------------

VARIANTS = {
    "plain": dict(name="bspline_assemble_offedge_block", refl=False, ek=None),
    "refl": dict(name="bspline_assemble_offedge_block_refl", refl=True, ek=None),
    "ek all eligible": dict(name="bspline_assemble_offedge_block_ek", refl=False, ek="all"),
    "ek none eligible": dict(name="bspline_assemble_offedge_block_ek", refl=False, ek="none"),
}


def block_call(v, I, J, D, t, w):
    args = [I["supp"], I["polys"], I["segl"], I["segr"], I["tan"], J["supp"], J["polys"],
            J["segl"], J["segr"], J["tan"], A2, K, OMEGA, EPS, MU, D, t, w]
    if v["ek"] is not None:
        gI = np.zeros(N_SEG, np.int64)
        gJ = gI.copy() if v["ek"] == "all" else np.ones(N_SEG, np.int64)
        args += [gI, gJ, A_EK]
    if v["refl"]:
        args += list(REFL)
    fn = getattr(acc, v["name"])
    return lambda: fn(*args)


def compiled_path(v, I, J, D, t, w):
    """(b): compiled moments, then the dense or weighted assembly; None if absent."""
    need = ["seg_seg_full_moments_bspline", "seg_seg_full_moments_bspline_ek",
            "assemble_Z_bspline_weighted"]
    if not all(hasattr(acc, n) for n in need):
        return None
    wA, wPhi = weights(I, J, v["refl"])
    wA = np.asarray(wA, complex)
    wPhi = np.asarray(wPhi, complex)

    def run():
        if v["ek"] is None:
            Jm = acc.seg_seg_full_moments_bspline(I["segl"], I["segr"], J["segl"], J["segr"], A2,
                                                  K, D, t, w)
        else:
            gI = np.zeros(N_SEG, np.int64)
            gJ = gI.copy() if v["ek"] == "all" else np.ones(N_SEG, np.int64)
            Jm = acc.seg_seg_full_moments_bspline_ek(I["segl"], I["segr"], J["segl"], J["segr"],
                                                     A2, K, D, t, w, gI, gJ, A_EK)
        # both wires carry the same basis table over their own segments, so the
        # square assembly of the (wire 1, wire 2) moments is exactly the block
        return acc.assemble_Z_bspline_weighted(Jm, I["supp"], I["polys"], wA, wPhi, OMEGA, EPS,
                                               MU, D)
    return run


def bench_offedge(bare):
    results = []
    for D in (1, 2):
        for n_qp in (8, 9):
            t, w = gauss01(n_qp)
            for label, v in VARIANTS.items():
                I, J = make_sides(D, mirrored=v["refl"])
                kernel = block_call(v, I, J, D, t, w)
                ek = None
                if v["ek"] is not None:
                    ek = np.full((N_SEG, N_SEG), v["ek"] == "all")

                def numpy_path():
                    wA, wPhi = weights(I, J, v["refl"])
                    return numpy_combine(numpy_moments(I, J, D, t, w, ek=ek), I, J, wA, wPhi)

                harness.set_threads(1)
                Zk = kernel()
                t_np = timed_once(numpy_path)
                Zn = numpy_path()
                err = np.max(np.abs(Zk - Zn)) / np.max(np.abs(Zn))
                mem_np = peak_bytes(numpy_path)
                tables = 2 * N_SEG * (3 * n_qp + 1 + (3 if v["refl"] else 0)) * 8
                mem_k = peak_bytes(kernel) + tables
                t_b = mem_b = None
                run_b = compiled_path(v, I, J, D, t, w)
                if run_b is not None:
                    err_b = np.max(np.abs(run_b() - Zk)) / np.max(np.abs(Zk))
                    t_b = harness.best_time(run_b, min_time=0.1, repeat=3)
                    mem_b = peak_bytes(run_b)
                threads = (1, 2, 4, 8, 16) if not QUICK else (1, 16)
                scan = harness.thread_scan(kernel, threads=threads, min_time=0.1, repeat=3)
                n_items = I["supp"].shape[0] * J["supp"].shape[0] * (D + 1) ** 2
                bare_scan = harness.thread_scan(lambda: bare(n_items, n_qp * n_qp),
                                                threads=threads, min_time=0.1, repeat=3)
                title = (f"offedge block {label}: D={D}, n_qp={n_qp}, "
                         f"{I['supp'].shape[0]}x{J['supp'].shape[0]} bases")
                harness.report(title, t_np, scan, bare_scan, work=n_items * n_qp * n_qp,
                               work_unit="pts")
                print(f"max rel diff vs numpy   : {err:.2e}")
                n_seg_pairs = I["segl"].shape[0] * J["segl"].shape[0] * n_qp * n_qp
                print(f"point pairs: fused {n_items * n_qp * n_qp:.3e} (moments recomputed per piece"
                      f" pair), numpy {n_seg_pairs:.3e}; per point pair the fused block is"
                      f" {(t_np / n_seg_pairs) / (scan[1] / (n_items * n_qp * n_qp)):.1f}x numpy"
                      f" on one thread, bare loop {n_items * n_qp * n_qp / bare_scan[1]:.3e}"
                      f" pts/s")
                print(f"peak memory  numpy      : {mem_np / 2**20:9.1f} MiB")
                print(f"peak memory  fused block: {mem_k / 2**20:9.1f} MiB (Z + point tables)")
                if t_b is not None:
                    print(f"(b) moments + assembly  : {t_b * 1e3:9.2f} ms at {max(threads)} threads"
                          f" (fused: {scan[max(threads)] * 1e3:.2f} ms), peak"
                          f" {mem_b / 2**20:.1f} MiB, max rel diff {err_b:.1e}")
                results.append((label, D, n_qp, t_np, scan, bare_scan, t_b))
    return results


# --- enrichment ----------------------------------------------------------------------

def enrichment_case(rng, n_poly=2000, n_enrich=24, n_qp=16):
    n_seg = n_poly + 1
    L = 3.0
    segl, segr, tan = wire(n_seg, L, (0.0, 0.0, 0.0), direction=(0.6, 0.0, 0.8))
    h = np.full(n_seg, L / n_seg)
    supp = np.arange(n_poly)[:, None] + np.arange(2)[None, :]
    polys = np.zeros((n_poly, 2, 2))
    polys[:, 0] = [0.0, 1.0 / h[0]]
    polys[:, 1] = [1.0, -1.0 / h[0]]
    t, w = gauss01(n_qp)
    return dict(spec_seg=rng.choice(n_seg, n_enrich, replace=False).astype(np.int64),
                spec_origin=rng.integers(0, 2, n_enrich), seg_l=segl, seg_r=segr, h_per_seg=h,
                tangents=tan, supp_seg_poly=supp.astype(np.int64), polys_poly=polys,
                a_squared=A2, k=K, omega=OMEGA, eps=EPS, mu=MU, gl_t01=t, gl_w01=w,
                proj_coeffs=np.array([-0.25, 0.5]))


def numpy_enrichment(c):
    """The three blocks from chunked point-pair tables (G computed once per
    piece/enrichment point pair and used for both Z_pe and Z_ep)."""
    t, w = c["gl_t01"], c["gl_w01"]
    segl, segr, h, tan = c["seg_l"], c["seg_r"], c["h_per_seg"], c["tangents"]
    se = c["spec_seg"]
    tn = np.where(c["spec_origin"][:, None] == 0, t[None, :], 1.0 - t[None, :])
    L = np.log(np.maximum(tn, 1e-300))
    p0, p1 = c["proj_coeffs"]
    val = tn * L - (p0 + p1 * tn)
    der = np.where(c["spec_origin"][:, None] == 0, 1.0, -1.0) * (L + 1.0 - p1) / h[se][:, None]
    we = h[se][:, None] * w[None, :]
    ev, ed = we * val, we * der
    pe = segl[se][:, None, :] * (1 - t)[None, :, None] + segr[se][:, None, :] * t[None, :, None]

    def G(x, y):
        d = x[:, :, None, None, :] - y[None, None, :, :, :]
        R = np.sqrt(np.einsum("abcdk,abcdk->abcd", d, d) + A2)
        return np.exp(-1j * K * R) / (4 * np.pi * R)

    td_ee = tan[se] @ tan[se].T
    Gee = G(pe, pe)
    Z_ee = (1j * OMEGA * MU * td_ee * np.einsum("aq,aqbr,br->ab", ev, Gee, ev)
            + np.einsum("aq,aqbr,br->ab", ed, Gee, ed) / (1j * OMEGA * EPS))
    supp, polys = c["supp_seg_poly"], c["polys_poly"]
    n_poly, n_wings = supp.shape
    Z_pe = np.zeros((n_poly, len(se)), complex)
    for m0 in range(0, n_poly, 250):
        m1 = min(n_poly, m0 + 250)
        for wing in range(n_wings):
            s = supp[m0:m1, wing]
            u = h[s][:, None] * t[None, :]
            cpol = polys[m0:m1, wing]
            v = cpol[:, 0:1] + cpol[:, 1:2] * u
            dv = np.repeat(cpol[:, 1:2], len(t), axis=1)
            wm = h[s][:, None] * w[None, :]
            pm = segl[s][:, None, :] * (1 - t)[None, :, None] + segr[s][:, None, :] * t[None, :, None]
            Gpe = G(pm, pe)
            A = np.einsum("mq,mqer,er->me", wm * v, Gpe, ev)
            P = np.einsum("mq,mqer,er->me", wm * dv, Gpe, ed)
            Z_pe[m0:m1] += 1j * OMEGA * MU * (tan[s] @ tan[se].T) * A + P / (1j * OMEGA * EPS)
    return Z_pe, Z_pe.T.copy(), Z_ee


def bench_enrichment(bare):
    rng = np.random.default_rng(7)
    c = enrichment_case(rng)
    kernel = lambda: acc.assemble_Z_enrich(**c)  # noqa: E731
    harness.set_threads(1)
    Zk = kernel()
    t_np = timed_once(lambda: numpy_enrichment(c))
    Zn = numpy_enrichment(c)
    err = max(np.max(np.abs(a - b)) / np.max(np.abs(b)) for a, b in zip(Zk, Zn))
    threads = (1, 2, 4, 8, 16) if not QUICK else (1, 16)
    scan = harness.thread_scan(kernel, threads=threads, min_time=0.1, repeat=3)
    n_items = 2000 * 2 * 24 * 2
    bare_scan = harness.thread_scan(lambda: bare(n_items, 256), threads=threads, min_time=0.1,
                                    repeat=3)
    harness.report("assemble_Z_enrich: 2000 bases x 2 pieces, 24 enrichments, 16-point rule",
                   t_np, scan, bare_scan, work=n_items * 256, work_unit="pts")
    print(f"bare loop {n_items * 256 / bare_scan[1]:.3e} pts/s on one thread")
    print(f"max rel diff vs numpy   : {err:.2e}")
    print(f"peak memory  numpy      : {peak_bytes(lambda: numpy_enrichment(c)) / 2**20:9.1f} MiB")
    print(f"peak memory  kernel     : {peak_bytes(kernel) / 2**20:9.1f} MiB (results only)")
    print("note: the numpy version evaluates G once per point pair for both mixed blocks;"
          " the kernel sums Z_ep on its own (twice the kernel evaluations)")


def main():
    harness.environment_note()
    print("load average:", os.getloadavg())
    bare = harness.limits().accel_bare_quadrature
    bare.restype = ctypes.c_double
    bench_offedge(bare)
    bench_enrichment(bare)
    print("load average:", os.getloadavg())


if __name__ == "__main__":
    main()
