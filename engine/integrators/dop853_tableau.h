// The DOP853 tableau: the explicit Runge-Kutta method of order 8 of Dormand
// and Prince with embedded estimators of orders 5 and 3, as in Hairer's code
// DOP853 (Hairer, Norsett and Wanner, Solving Ordinary Differential Equations I,
// 2nd ed., Springer 1993, section II.10; coefficients from the published
// dop853.f). Twelve stages; the three further stages of the published dense
// output are not used: the dense output here weights the stored slopes with
// the table of dop853_dense_coefficients.
//
// Stage i (1-based) is row/column i - 1 of the arrays below.
#pragma once

#include <array>

namespace korvanis::integrators {

inline constexpr std::array<double, 12> kDop853C = {
    0.0,
    0.526001519587677318785587544488e-01,
    0.789002279381515978178381316732e-01,
    0.118350341907227396726757197510,
    0.281649658092772603273242802490,
    0.333333333333333333333333333333,
    0.25,
    0.307692307692307692307692307692,
    0.651282051282051282051282051282,
    0.6,
    0.857142857142857142857142857142,
    1.0,
};

// a_ij. a85 is held as 0.10726203044637324, four units in the last place below
// the double of the published decimal (...328); results are defined with it.
// It costs no order that doubles can see: with every other coefficient exact
// (40 digits), fixed steps over one revolution of e = 0.5 keep order 8 down to
// errors of 1e-15, where its row-sum defect leaves a first-order term (7e-16
// relative at 1,024 steps, 2e-16 at 4,096); rounding the other coefficients to
// doubles leaves 1e-15 to 2e-15 at the same step counts.
inline constexpr std::array<std::array<double, 12>, 12> kDop853A = {{
    {},
    {5.26001519587677318785587544488e-2},
    {1.97250569845378994544595329183e-2, 5.91751709536136983633785987549e-2},
    {2.95875854768068491816892993775e-2, 0.0, 8.87627564304205475450678981324e-2},
    {2.41365134159266685502369798665e-1, 0.0, -8.84549479328286085344864962717e-1,
     9.24834003261792003115737966543e-1},
    {3.7037037037037037037037037037e-2, 0.0, 0.0, 1.70828608729473871279604482173e-1,
     1.25467687566822425016691814123e-1},
    {3.7109375e-2, 0.0, 0.0, 1.70252211019544039314978060272e-1, 6.02165389804559606850219397283e-2,
     -1.7578125e-2},
    {3.70920001185047927108779319836e-2, 0.0, 0.0, 1.70383925712239993810214054705e-1, 0.10726203044637324,
     -1.53194377486244017527936158236e-2, 8.27378916381402288758473766002e-3},
    {6.24110958716075717114429577812e-1, 0.0, 0.0, -3.36089262944694129406857109825,
     -8.68219346841726006818189891453e-1, 2.75920996994467083049415600797e1, 2.01540675504778934086186788979e1,
     -4.34898841810699588477366255144e1},
    {4.77662536438264365890433908527e-1, 0.0, 0.0, -2.48811461997166764192642586468,
     -5.90290826836842996371446475743e-1, 2.12300514481811942347288949897e1, 1.52792336328824235832596922938e1,
     -3.32882109689848629194453265587e1, -2.03312017085086261358222928593e-2},
    {-9.3714243008598732571704021658e-1, 0.0, 0.0, 5.18637242884406370830023853209,
     1.09143734899672957818500254654, -8.14978701074692612513997267357, -1.85200656599969598641566180701e1,
     2.27394870993505042818970056734e1, 2.49360555267965238987089396762, -3.0467644718982195003823669022},
    {2.27331014751653820792359768449, 0.0, 0.0, -1.05344954667372501984066689879e1,
     -2.00087205822486249909675718444, -1.79589318631187989172765950534e1, 2.79488845294199600508499808837e1,
     -2.85899827713502369474065508674, -8.87285693353062954433549289258, 1.23605671757943030647266201528e1,
     6.43392746015763530355970484046e-1},
}};

// The eighth-order weights b_i (b2 to b5 are zero).
inline constexpr std::array<double, 12> kDop853B = {
    5.42937341165687622380535766363e-2,
    0.0,
    0.0,
    0.0,
    0.0,
    4.45031289275240888144113950566,
    1.89151789931450038304281599044,
    -5.8012039600105847814672114227,
    3.1116436695781989440891606237e-1,
    -1.52160949662516078556178806805e-1,
    2.01365400804030348374776537501e-1,
    4.47106157277725905176885569043e-2,
};

// The third-order weights of stages 1, 9 and 12.
inline constexpr double kDop853Bhh1 = 0.244094488188976377952755905512;
inline constexpr double kDop853Bhh2 = 0.733846688281611857341361741547;
inline constexpr double kDop853Bhh3 = 0.220588235294117647058823529412e-01;

// The fifth-order error weights er_i (er2 to er5 are zero).
inline constexpr std::array<double, 12> kDop853Er = {
    0.1312004499419488073250102996e-01,
    0.0,
    0.0,
    0.0,
    0.0,
    -0.1225156446376204440720569753e+01,
    -0.4957589496572501915214079952,
    0.1664377182454986536961530415e+01,
    -0.3503288487499736816886487290,
    0.3341791187130174790297318841,
    0.8192320648511571246570742613e-01,
    -0.2235530786388629525884427845e-01,
};

// Weight polynomials of the dense output, one row per stored slope (stages 1
// to 12 and the end point), w_j(theta) = sum_k row[k] theta^k.
using Dop853DenseTable = std::array<std::array<double, 7>, 13>;

// The process-wide weight table, built on the first call under a one-time
// guard (concurrent first callers wait) and never released. It solves, by
// Gaussian elimination with partial pivoting in extended precision, the 9 x 9 system in the weighted
// stages 1, 6 to 12 and the end point whose rows make the extension integrate
// the powers c^0..c^5 of the nodes exactly at every theta and annul the weights
// against the tableau columns of stages 4 and 5 (a_s4, a_s5, c_s a_s4); rows of
// stages 2 to 5 are zero. A pivot below 1e-30 (a corrupted tableau) is an
// internal fault.
const Dop853DenseTable& dop853_dense_coefficients();

// Weight polynomials of degree seven over sixteen slopes, for dense records of
// the sixteen-stage kind; whoever builds such records supplies the table.
using Dop853ExtendedTable = std::array<std::array<double, 8>, 16>;

}  // namespace korvanis::integrators
