// zenvora.model.instrument: the instrument reference record and the sector
// and industry code tables.
#include "dates/civil.hpp"
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <datetime.h>

#include <array>
#include <cstdint>
#include <iterator>

namespace {

namespace py = pybind11;
using zv::steal;
using zv::borrow;

// ---------------------------------------------------------------------------
// Small helpers over the C API

// The module namespace; names are looked up at each call, as module code would.
zv::Global module_globals;

py::object global(py::handle key) { return zv::lookup_global(module_globals.get(), key); }

// `Environment.get_instance()`.  While the class attribute is the class
// method seen last, its function is called with the class directly, which
// spares the bound method of every call.
py::object current_environment() {
    // Interned once and kept for the process, so each call reuses the same key objects.
    static py::handle env_name = zv::intern("Environment");
    static py::handle get_instance = zv::intern("get_instance");
    static py::handle func_name = zv::intern("__func__");
    // The classmethod object last found on the class and its underlying function; they are
    // compared by identity, so rebinding get_instance on the class refreshes them on the next
    // call.
    static zv::Global seen_descr, seen_func;
    py::object cls = global(env_name);
    // _PyType_Lookup walks the MRO without running descriptors and returns a borrowed pointer;
    // when the global is not a type, the fast path is skipped.
    PyObject* descr = PyType_Check(cls.ptr())
                          ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), get_instance.ptr())
                          : nullptr;
    // Only an object of exactly the classmethod type is unwrapped; anything else, including a
    // staticmethod or a plain function, goes to the generic call below.
    if (descr && Py_IS_TYPE(descr, &PyClassMethod_Type)) {
        if (descr != seen_descr.ptr()) {
            py::object func = steal(PyObject_GetAttr(descr, func_name.ptr()));
            // The function is stored before the descriptor, so the descriptor is recorded only
            // once its function has been obtained.
            seen_func = func;
            seen_descr = borrow(descr);
        }
        // Passes the class as the single positional argument, which is what the bound classmethod
        // would pass.
        PyObject* args[] = {cls.ptr()};
        return steal(PyObject_Vectorcall(seen_func.ptr(), args, 1, nullptr));
    }
    // Generic path: ordinary attribute lookup and call, with whatever binding the attribute
    // applies.
    return steal(PyObject_CallMethodNoArgs(cls.ptr(), get_instance.ptr()));
}

// ---------------------------------------------------------------------------
// Dates

zv::Global default_listed_date;
// Set in module init to datetime(2999, 12, 31), and default_listed_date to datetime(1990, 1, 1);
// the same objects become the class constants, so identity checks against them hold.
zv::Global default_de_listed_date;

// datetime is a subclass of date, so the exclusion keeps the fast paths to values with no time
// part.
bool is_plain_date(py::handle o) { return PyDate_Check(o.ptr()) && !PyDateTime_Check(o.ptr()); }

// The macros read the fields without a type check, so callers pass only values already known to be
// dates.
int64_t day_number(py::handle date) {
    return zv::dates::days_from_civil(PyDateTime_GET_YEAR(date.ptr()), PyDateTime_GET_MONTH(date.ptr()),
                                      PyDateTime_GET_DAY(date.ptr()));
}

// The date part of a date-time: `value.date()`.
py::object date_part(py::handle value) {
    static py::handle name = zv::intern("date");
    return steal(PyObject_CallMethodNoArgs(value.ptr(), name.ptr()));
}

// `(later - earlier).days`
int64_t days_between(py::handle earlier, py::handle later) {
    // Both plain dates: for example, 2024-01-01 to 2024-01-31 gives 30 - 0 ... that is, a
    // difference of 30 days; other pairs use the interpreter's subtraction and its .days.
    if (is_plain_date(earlier) && is_plain_date(later)) return day_number(later) - day_number(earlier);
    static py::handle days = zv::intern("days");
    py::object delta = steal(PyNumber_Subtract(later.ptr(), earlier.ptr()));
    py::object n = steal(PyObject_GetAttr(delta.ptr(), days.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) zv::throw_error();
    // A day count outside long long is turned into OverflowError instead of being truncated.
    if (overflow) zv::raise(PyExc_OverflowError, "day count out of range");
    return v;
}

// `a < b` for two dates.
bool date_before(py::handle a, py::handle b) {
    // Same day-number shortcut as days_between; mixed or datetime operands fall to the
    // interpreter's <.
    if (is_plain_date(a) && is_plain_date(b)) return day_number(a) < day_number(b);
    return zv::compare(a, b, Py_LT);
}

// Reads "YYYY-M-D" of ASCII digits (at most nine a part) into three ints.
bool parse_plain_date(py::handle ds, int parts[3]) {
    // Only an exact, all-ASCII str is scanned; a subclass or a non-ASCII string is left to the
    // slow path.
    if (!PyUnicode_CheckExact(ds.ptr()) || !PyUnicode_IS_ASCII(ds.ptr())) return false;
    // An ASCII string stores one byte per character, so the data can be read as chars.
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(ds.ptr()));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(ds.ptr());
    Py_ssize_t i = 0;
    // Example: "2024-3-7" yields {2024, 3, 7}; "2024-03-07x" fails the final i == n test.
    for (int p = 0; p < 3; ++p) {
        if (p > 0) {
            if (i >= n || s[i] != '-') return false;
            ++i;
        }
        int value = 0, digits = 0;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
            // The cap of nine digits keeps value below 10^9, which fits in int.
            if (digits == 9) return false;
            value = value * 10 + (s[i] - '0');
        }
        // An empty part, as in "2024--7", is rejected here.
        if (digits == 0) return false;
        parts[p] = value;
    }
    return i == n;
}

// `y, m, d = ds.split("-")` followed by `datetime(int(y), int(m), int(d))`.
py::object parse_date_slow(py::handle ds) {
    static py::handle split = zv::intern("split");
    static py::handle dash = zv::intern("-");
    py::object pieces = steal(PyObject_CallMethodOneArg(ds.ptr(), split.ptr(), dash.ptr()));
    // Copies the split result into a list, so a split that returns any sequence can be sized and
    // indexed.
    py::object items = steal(PySequence_List(pieces.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // The messages reproduce the interpreter's unpacking errors for too many or too few pieces.
    if (n > 3) zv::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (n < 3)
        zv::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    // int() semantics, so a piece such as " 7" is accepted here although the fast parser rejects
    // it.
    py::object y = steal(PyNumber_Long(PyList_GET_ITEM(items.ptr(), 0)));
    py::object m = steal(PyNumber_Long(PyList_GET_ITEM(items.ptr(), 1)));
    py::object d = steal(PyNumber_Long(PyList_GET_ITEM(items.ptr(), 2)));
    py::handle datetime_type(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType));
    // Builds a datetime at midnight; the constructor raises for out-of-range fields.
    return datetime_type(y, m, d);
}

// Maps the "0000-00-00" marker to dflt and any other date string to a datetime at midnight.
py::object fix_date(py::handle ds, py::handle dflt) {
    static py::handle none_date = zv::intern("0000-00-00");
    // A non-exact str, or any other object, counts as the marker when it compares equal by ==.
    bool is_none_date = PyUnicode_CheckExact(ds.ptr()) ? PyUnicode_Compare(ds.ptr(), none_date.ptr()) == 0
                                                        : zv::compare(ds, none_date, Py_EQ);
    // Returns the default object itself.
    if (is_none_date) return borrow(dflt.ptr());
    int p[3];
    // The fields are range-checked here, so "2024-13-1" raises ValueError instead of taking the
    // slow path.
    if (parse_plain_date(ds, p)) return steal(PyDateTime_FromDateAndTime(p[0], p[1], p[2], 0, 0, 0, 0));
    return parse_date_slow(ds);
}

// ---------------------------------------------------------------------------
// Instrument

zv::Global instrument_class;
// Read from the class __dict__ at load, so it is the raw staticmethod object that _PyType_Lookup
// also returns.
zv::Global fix_date_descr;  // the class's own `_fix_date` staticmethod

// Is the class attribute `name` of `cls` still the object bound at load?
bool class_attr_is(PyTypeObject* cls, const char* name, py::handle expected) {
    // Identity test; an absent attribute yields nullptr, which never equals a loaded object.
    return _PyType_Lookup(cls, zv::intern(name).ptr()) == expected.ptr();
}

struct DateKey {
    const char* key;
    const char* default_name;  // the class constant standing for "0000-00-00"
    const zv::Global* default_value;
};

// Processing order of the date keys; maturity_date shares the de-listed default.
constexpr DateKey kDateKeys[] = {
    {"listed_date", "DEFAULT_LISTED_DATE", &default_listed_date},
    {"de_listed_date", "DEFAULT_DE_LISTED_DATE", &default_de_listed_date},
    {"maturity_date", "DEFAULT_DE_LISTED_DATE", &default_de_listed_date},
};

bool dict_has(py::handle dict, py::handle key) {
    // Hashing the key may raise, which PyDict_Contains reports as -1.
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) zv::throw_error();
    return r != 0;
}

py::object instrument_init(const zv::Call& c) {
    static py::handle dict_name = zv::intern("__dict__");
    static py::handle fix_name = zv::intern("_fix_date");
    py::handle self = c[0], dic = c[1];
    // The caller's dict becomes the instance's attribute dictionary, so the writes below land in
    // that dict.
    if (PyObject_SetAttr(self.ptr(), dict_name.ptr(), dic.ptr()) < 0) zv::throw_error();

    // The fixer and the defaults are read through the instance; unless a
    // record key, a subclass or a later class assignment hides them, they are
    // this module's own.
    auto* cls = reinterpret_cast<PyTypeObject*>(instrument_class.ptr());
    // The fast path applies only to an exact Instrument whose class still holds the loaded fixer
    // and defaults and whose record shadows none of them.
    bool own = Py_IS_TYPE(self.ptr(), cls) && class_attr_is(cls, "_fix_date", fix_date_descr.get()) &&
               class_attr_is(cls, "DEFAULT_LISTED_DATE", default_listed_date.get()) &&
               class_attr_is(cls, "DEFAULT_DE_LISTED_DATE", default_de_listed_date.get()) &&
               !dict_has(dic, fix_name) && !dict_has(dic, zv::intern("DEFAULT_LISTED_DATE")) &&
               !dict_has(dic, zv::intern("DEFAULT_DE_LISTED_DATE"));
    // Every date is converted before any is written: a bad date leaves the
    // caller's record as it was.
    py::object fixed[std::size(kDateKeys)];
    for (size_t i = 0; i < std::size(kDateKeys); ++i) {
        const DateKey& dk = kDateKeys[i];
        py::handle key = zv::intern(dk.key);
        // A missing key leaves its slot in fixed empty, and the write loop skips it.
        if (!dict_has(dic, key)) continue;
        if (own) {
            // Borrowed result taken as an owned reference; a null here means the lookup raised.
            py::object value = borrow(PyDict_GetItemWithError(dic.ptr(), key.ptr()));
            if (!value) zv::throw_error();
            fixed[i] = fix_date(value, dk.default_value->get());
        } else {
            // Attribute lookup reaches the record first, then the class, so overrides in either
            // place are honoured.
            py::object value = steal(PyObject_GetAttr(self.ptr(), key.ptr()));
            py::object fixer = steal(PyObject_GetAttr(self.ptr(), fix_name.ptr()));
            py::object dflt = steal(PyObject_GetAttr(self.ptr(), zv::intern(dk.default_name).ptr()));
            fixed[i] = fixer(value, dflt);
        }
    }
    for (size_t i = 0; i < std::size(kDateKeys); ++i) {
        if (!fixed[i]) continue;
        // Written in place: the key keeps its position in the record.
        if (PyObject_SetAttr(self.ptr(), zv::intern(kDateKeys[i].key).ptr(), fixed[i].ptr()) < 0) zv::throw_error();
    }
    return py::none();
}

py::object instrument_repr(const zv::Call& c) {
    static py::handle dict_name = zv::intern("__dict__");
    static py::handle separator = zv::intern(", ");
    py::handle self = c[0];
    // Read through getattr, so a replaced or subclassed dict is what gets printed.
    py::object dict = steal(PyObject_GetAttr(self.ptr(), dict_name.ptr()));
    // A snapshot of the entries: a value's repr may change the record.
    py::object items = steal(PyMapping_Items(dict.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list pieces(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A dict subclass may answer items() with any kind of pair.
        auto [key, value] = zv::unpack_pair(PyList_GET_ITEM(items.ptr(), i));
        // %S takes the key's str and %R the value's repr; for example, {"symbol": "A",
        // "round_lot": 100} becomes "symbol='A', round_lot=100".
        pieces[i] = steal(PyUnicode_FromFormat("%S=%R", key.ptr(), value.ptr()));
    }
    py::object body = steal(PyUnicode_Join(separator.ptr(), pieces.ptr()));
    // The type's own name, so a subclass prints under its name.
    py::object name = steal(PyType_GetName(Py_TYPE(self.ptr())));
    // Produces, for example, "Instrument(symbol='A', round_lot=100)".
    return steal(PyUnicode_FromFormat("%U(%U)", name.ptr(), body.ptr()));
}

// listed_date <= calendar_dt and calendar_dt <= de_listed_date, evaluated the way the interpreter
// evaluates and.
py::object instrument_listing(py::handle self) {
    static py::handle calendar_dt = zv::intern("calendar_dt");
    static py::handle listed_key = zv::intern("listed_date");
    static py::handle de_listed_key = zv::intern("de_listed_date");
    py::object now = steal(PyObject_GetAttr(current_environment().ptr(), calendar_dt.ptr()));
    py::object started = steal(PyObject_RichCompare(zv::own_attr(self, listed_key).ptr(), now.ptr(), Py_LE));
    // A falsy first result is returned as the object itself, which skips the second comparison.
    if (!zv::truthy(started)) return started;
    return steal(PyObject_RichCompare(now.ptr(), zv::own_attr(self, de_listed_key).ptr(), Py_LE));
}

py::object trading_date() {
    static py::handle trading_dt = zv::intern("trading_dt");
    py::object dt = steal(PyObject_GetAttr(current_environment().ptr(), trading_dt.ptr()));
    // trading_dt must offer date(); the result is a plain date.
    return date_part(dt);
}

// Returns -1 for the default listing date, for an instrument de-listed before today, or for a
// listing after today; otherwise the days since listing.
py::object instrument_days_from_listed(const zv::Call& c) {
    py::handle self = c[0];
    py::object listed = zv::own_attr(self, zv::intern("listed_date"));
    // Equality, not identity, so any value equal to the default also counts.
    if (zv::compare(listed, default_listed_date.get(), Py_EQ)) return py::int_(-1);
    py::object today = trading_date();
    py::object de_listed = zv::own_attr(self, zv::intern("de_listed_date"));
    // date_part calls .date(), which fix_date's datetimes provide; a plain date stored in the
    // record has no such method.
    if (date_before(date_part(de_listed), today)) return py::int_(-1);
    // Both sides are plain dates, so the day-number path applies; for example, listed 2020-01-01
    // and today 2020-01-11 give 10.
    const int64_t n = days_between(date_part(listed), today);
    return py::int_(n >= 0 ? n : -1);
}

py::object instrument_enum_type(py::handle self) {
    static py::handle name = zv::intern("instrument_type_str2enum");
    py::object convert = global(name);
    return convert(zv::own_attr(self, zv::intern("type")));
}

py::object instrument_days_to_expire(const zv::Call& c) {
    static py::handle future = zv::intern("Future");
    static py::handle tail_88 = zv::intern("88");
    static py::handle tail_99 = zv::intern("99");
    // The slice [-2:] is built once and reused.
    static zv::Global last_two(steal(PySlice_New(py::int_(-2).ptr(), nullptr, nullptr)));
    py::handle self = c[0];
    py::object type = zv::own_attr(self, zv::intern("type"));
    // Returns -1 for anything that compares unequal to "Future".
    if (zv::compare(type, future, Py_NE)) return py::int_(-1);
    // Continuous and index contracts ("IF88", "IF99") never expire.
    py::object id = zv::own_attr(self, zv::intern("order_book_id"));
    // An id shorter than two characters yields the whole id.
    py::object tail = steal(PyObject_GetItem(id.ptr(), last_two.ptr()));
    if (zv::compare(tail, tail_88, Py_EQ) || zv::compare(tail, tail_99, Py_EQ)) return py::int_(-1);
    py::object today = trading_date();
    py::object maturity = zv::own_attr(self, zv::intern("maturity_date"));
    // Example: today 2024-01-10 and maturity 2024-01-15 give 5; a past maturity gives -1.
    const int64_t n = days_between(today, date_part(maturity));
    return py::int_(n < 0 ? -1 : n);
}

// ---------------------------------------------------------------------------
// Sector and industry codes

struct SectorRow {
    const char* cn;
    const char* en;
    const char* name;
};

struct IndustryRow {
    const char* code;
    const char* name;
};

// row.name becomes the SectorCode attribute name, and all three strings are passed to each item.
constexpr SectorRow kSectors[] = {
    {"能源", "energy", "Energy"},
    {"原材料", "materials", "Materials"},
    {"非必需消费品", "consumer discretionary", "ConsumerDiscretionary"},
    {"必需消费品", "consumer staples", "ConsumerStaples"},
    {"医疗保健", "health care", "HealthCare"},
    {"金融", "financials", "Financials"},
    {"信息技术", "information technology", "InformationTechnology"},
    {"电信服务", "telecommunication services", "TelecommunicationServices"},
    {"公共服务", "utilities", "Utilities"},
    {"工业", "industrials", "Industrials"},
};

// code is both the IndustryCode attribute name and the item's stored code.
constexpr IndustryRow kIndustries[] = {
    {"A01", "农业"},
    {"A02", "林业"},
    {"A03", "畜牧业"},
    {"A04", "渔业"},
    {"A05", "农、林、牧、渔服务业"},
    {"B06", "煤炭开采和洗选业"},
    {"B07", "石油和天然气开采业"},
    {"B08", "黑色金属矿采选业"},
    {"B09", "有色金属矿采选业"},
    {"B10", "非金属矿采选业"},
    {"B11", "开采辅助活动"},
    {"B12", "其他采矿业"},
    {"C13", "农副食品加工业"},
    {"C14", "食品制造业"},
    {"C15", "酒、饮料和精制茶制造业"},
    {"C16", "烟草制品业"},
    {"C17", "纺织业"},
    {"C18", "纺织服装、服饰业"},
    {"C19", "皮革、毛皮、羽毛及其制品和制鞋业"},
    {"C20", "木材加工及木、竹、藤、棕、草制品业"},
    {"C21", "家具制造业"},
    {"C22", "造纸及纸制品业"},
    {"C23", "印刷和记录媒介复制业"},
    {"C24", "文教、工美、体育和娱乐用品制造业"},
    {"C25", "石油加工、炼焦及核燃料加工业"},
    {"C26", "化学原料及化学制品制造业"},
    {"C27", "医药制造业"},
    {"C28", "化学纤维制造业"},
    {"C29", "橡胶和塑料制品业"},
    {"C30", "非金属矿物制品业"},
    {"C31", "黑色金属冶炼及压延加工业"},
    {"C32", "有色金属冶炼和压延加工业"},
    {"C33", "金属制品业"},
    {"C34", "通用设备制造业"},
    {"C35", "专用设备制造业"},
    {"C36", "汽车制造业"},
    {"C37", "铁路、船舶、航空航天和其它运输设备制造业"},
    {"C38", "电气机械及器材制造业"},
    {"C39", "计算机、通信和其他电子设备制造业"},
    {"C40", "仪器仪表制造业"},
    {"C41", "其他制造业"},
    {"C42", "废弃资源综合利用业"},
    {"C43", "金属制品、机械和设备修理业"},
    {"D44", "电力、热力生产和供应业"},
    {"D45", "燃气生产和供应业"},
    {"D46", "水的生产和供应业"},
    {"E47", "房屋建筑业"},
    {"E48", "土木工程建筑业"},
    {"E49", "建筑安装业"},
    {"E50", "建筑装饰和其他建筑业"},
    {"F51", "批发业"},
    {"F52", "零售业"},
    {"G53", "铁路运输业"},
    {"G54", "道路运输业"},
    {"G55", "水上运输业"},
    {"G56", "航空运输业"},
    {"G57", "管道运输业"},
    {"G58", "装卸搬运和运输代理业"},
    {"G59", "仓储业"},
    {"G60", "邮政业"},
    {"H61", "住宿业"},
    {"H62", "餐饮业"},
    {"I63", "电信、广播电视和卫星传输服务"},
    {"I64", "互联网和相关服务"},
    {"I65", "软件和信息技术服务业"},
    {"J66", "货币金融服务"},
    {"J67", "资本市场服务"},
    {"J68", "保险业"},
    {"J69", "其他金融业"},
    {"K70", "房地产业"},
    {"L71", "租赁业"},
    {"L72", "商务服务业"},
    {"M73", "研究和试验发展"},
    {"M74", "专业技术服务业"},
    {"M75", "科技推广和应用服务业"},
    {"N76", "水利管理业"},
    {"N77", "生态保护和环境治理业"},
    {"N78", "公共设施管理业"},
    {"O79", "居民服务业"},
    {"O80", "机动车、电子产品和日用产品修理业"},
    {"O81", "其他服务业"},
    {"P82", "教育"},
    {"Q83", "卫生"},
    {"Q84", "社会工作"},
    {"R85", "新闻和出版业"},
    {"R86", "广播、电视、电影和影视录音制作业"},
    {"R87", "文化艺术业"},
    {"R88", "体育"},
    {"R89", "娱乐业"},
    {"S90", "综合"},
};

// Keeps the table sizes fixed at compile time.
static_assert(sizeof(kSectors) / sizeof(kSectors[0]) == 10, "ten sectors");
static_assert(sizeof(kIndustries) / sizeof(kIndustries[0]) == 90, "ninety industry divisions");

// A read-only property over the private field `key` of the instance dict.
zv::Getter field_getter(const char* key) {
    // The raw pointer is captured without a reference, relying on the interned string living for
    // the process.
    PyObject* k = zv::intern(key).ptr();
    return [k](py::handle self) { return zv::own_attr(self, k); };
}

template <size_t N>
zv::Body store_fields(const char* const (&keys)[N]) {
    std::array<PyObject*, N> names;  // interned strings live for the process
    for (size_t i = 0; i < N; ++i) names[i] = zv::intern(keys[i]).ptr();
    return [names](const zv::Call& c) {
        for (size_t i = 0; i < names.size(); ++i)
            if (PyObject_SetAttr(c[0].ptr(), names[i], c[i + 1].ptr()) < 0) zv::throw_error();
        return py::none();
    };
}

// str.format(fmt, *fields of self)
template <size_t N>
zv::Body format_fields(const char* fmt, const char* const (&keys)[N]) {
    std::array<PyObject*, N> names;  // interned strings live for the process
    for (size_t i = 0; i < N; ++i) names[i] = zv::intern(keys[i]).ptr();
    PyObject* pattern = zv::intern(fmt).ptr();
    return [names, pattern](const zv::Call& c) {
        py::tuple args(names.size());
        // Collects the fields in key order as positional arguments for format.
        for (size_t i = 0; i < names.size(); ++i) args[i] = zv::own_attr(c[0], names[i]);
        // For example, the Energy item prints as "Energy: energy, " followed by its cn string, and
        // an industry item as "A01:" followed by its name.
        return py::reinterpret_borrow<py::str>(pattern).attr("format")(*args);
    };
}

}  // namespace

PYBIND11_MODULE(instrument, m) {
    zv::init();
    // The C datetime API must be loaded before any of the date macros or constructors above run.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) zv::throw_error();
    // Bound before the imports and the class build, because global() reads this dict.
    module_globals = py::reinterpret_borrow<py::object>(m.attr("__dict__"));

    // These imports put their names into the module dict, where global() finds them at call time.
    zv::import_module(m, "six");
    zv::import_module(m, "datetime");
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.utils", {"instrument_type_str2enum"});

    // Created before the class so the class constants and these globals are the same objects.
    default_listed_date = steal(PyDateTime_FromDateAndTime(1990, 1, 1, 0, 0, 0, 0));
    default_de_listed_date = steal(PyDateTime_FromDateAndTime(2999, 12, 31, 0, 0, 0, 0));

    zv::ClassBuilder instrument(m, "Instrument");
    // The fast path in instrument_init depends on these constants staying identical to the
    // globals.
    instrument.attr("DEFAULT_LISTED_DATE", *default_listed_date)
        .attr("DEFAULT_DE_LISTED_DATE", *default_de_listed_date)
        .staticmethod("_fix_date", {zv::arg("ds"), zv::arg("dflt")},
                      [](const zv::Call& c) { return fix_date(c[0], c[1]); })
        .def("__init__", {zv::arg("self"), zv::arg("dic")}, instrument_init)
        .def("__repr__", {zv::arg("self")}, instrument_repr)
        .property("listing", instrument_listing)
        .def("days_from_listed", {zv::arg("self")}, instrument_days_from_listed)
        .property("enum_type", instrument_enum_type)
        .def("days_to_expire", {zv::arg("self")}, instrument_days_to_expire);
    instrument_class = instrument.build();
    // Read only after build, so the saved descriptor is the one the class actually holds.
    fix_date_descr = steal(PyObject_GetItem((*instrument_class).attr("__dict__").ptr(), zv::intern("_fix_date").ptr()));

    zv::ClassBuilder sector_item(m, "SectorCodeItem");
    sector_item
        .def("__init__", {zv::arg("self"), zv::arg("cn"), zv::arg("en"), zv::arg("name")},
             store_fields({"_SectorCodeItem__cn", "_SectorCodeItem__en", "_SectorCodeItem__name"}))
        .property("cn", field_getter("_SectorCodeItem__cn"))
        .property("en", field_getter("_SectorCodeItem__en"))
        .property("name", field_getter("_SectorCodeItem__name"))
        .def("__repr__", {zv::arg("self")},
             format_fields("{}: {}, {}", {"_SectorCodeItem__name", "_SectorCodeItem__en", "_SectorCodeItem__cn"}));
    py::object sector_item_cls = sector_item.build();

    zv::ClassBuilder sector_code(m, "SectorCode");
    // Each item is built once at load and stored as a class attribute named by row.name.
    for (const SectorRow& row : kSectors) sector_code.attr(row.name, sector_item_cls(row.cn, row.en, row.name));
    sector_code.build();

    zv::ClassBuilder industry_item(m, "IndustryCodeItem");
    industry_item
        .def("__init__", {zv::arg("self"), zv::arg("code"), zv::arg("name")},
             store_fields({"_IndustryCodeItem__code", "_IndustryCodeItem__name"}))
        .property("code", field_getter("_IndustryCodeItem__code"))
        .property("name", field_getter("_IndustryCodeItem__name"))
        .def("__repr__", {zv::arg("self")},
             format_fields("{0}:{1}", {"_IndustryCodeItem__code", "_IndustryCodeItem__name"}));
    py::object industry_item_cls = industry_item.build();

    zv::ClassBuilder industry_code(m, "IndustryCode");
    // Ninety items, each reachable as IndustryCode.<code>.
    for (const IndustryRow& row : kIndustries) industry_code.attr(row.code, industry_item_cls(row.code, row.name));
    industry_code.build();
}
