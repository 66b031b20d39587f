"""Sector and industry code tables and their items."""
import pytest

from zenvora.model.instrument import IndustryCode, IndustryCodeItem, SectorCode, SectorCodeItem
from zenvora.utils import to_industry_code, to_sector_name

SECTORS = [  # name, en, cn
    ("Energy", "energy", "能源"),
    ("Materials", "materials", "原材料"),
    ("ConsumerDiscretionary", "consumer discretionary", "非必需消费品"),
    ("ConsumerStaples", "consumer staples", "必需消费品"),
    ("HealthCare", "health care", "医疗保健"),
    ("Financials", "financials", "金融"),
    ("InformationTechnology", "information technology", "信息技术"),
    ("TelecommunicationServices", "telecommunication services", "电信服务"),
    ("Utilities", "utilities", "公共服务"),
    ("Industrials", "industrials", "工业"),
]

INDUSTRIES = [  # code, name
    ("A01", "农业"),
    ("A02", "林业"),
    ("A03", "畜牧业"),
    ("A04", "渔业"),
    ("A05", "农、林、牧、渔服务业"),
    ("B06", "煤炭开采和洗选业"),
    ("B07", "石油和天然气开采业"),
    ("B08", "黑色金属矿采选业"),
    ("B09", "有色金属矿采选业"),
    ("B10", "非金属矿采选业"),
    ("B11", "开采辅助活动"),
    ("B12", "其他采矿业"),
    ("C13", "农副食品加工业"),
    ("C14", "食品制造业"),
    ("C15", "酒、饮料和精制茶制造业"),
    ("C16", "烟草制品业"),
    ("C17", "纺织业"),
    ("C18", "纺织服装、服饰业"),
    ("C19", "皮革、毛皮、羽毛及其制品和制鞋业"),
    ("C20", "木材加工及木、竹、藤、棕、草制品业"),
    ("C21", "家具制造业"),
    ("C22", "造纸及纸制品业"),
    ("C23", "印刷和记录媒介复制业"),
    ("C24", "文教、工美、体育和娱乐用品制造业"),
    ("C25", "石油加工、炼焦及核燃料加工业"),
    ("C26", "化学原料及化学制品制造业"),
    ("C27", "医药制造业"),
    ("C28", "化学纤维制造业"),
    ("C29", "橡胶和塑料制品业"),
    ("C30", "非金属矿物制品业"),
    ("C31", "黑色金属冶炼及压延加工业"),
    ("C32", "有色金属冶炼和压延加工业"),
    ("C33", "金属制品业"),
    ("C34", "通用设备制造业"),
    ("C35", "专用设备制造业"),
    ("C36", "汽车制造业"),
    ("C37", "铁路、船舶、航空航天和其它运输设备制造业"),
    ("C38", "电气机械及器材制造业"),
    ("C39", "计算机、通信和其他电子设备制造业"),
    ("C40", "仪器仪表制造业"),
    ("C41", "其他制造业"),
    ("C42", "废弃资源综合利用业"),
    ("C43", "金属制品、机械和设备修理业"),
    ("D44", "电力、热力生产和供应业"),
    ("D45", "燃气生产和供应业"),
    ("D46", "水的生产和供应业"),
    ("E47", "房屋建筑业"),
    ("E48", "土木工程建筑业"),
    ("E49", "建筑安装业"),
    ("E50", "建筑装饰和其他建筑业"),
    ("F51", "批发业"),
    ("F52", "零售业"),
    ("G53", "铁路运输业"),
    ("G54", "道路运输业"),
    ("G55", "水上运输业"),
    ("G56", "航空运输业"),
    ("G57", "管道运输业"),
    ("G58", "装卸搬运和运输代理业"),
    ("G59", "仓储业"),
    ("G60", "邮政业"),
    ("H61", "住宿业"),
    ("H62", "餐饮业"),
    ("I63", "电信、广播电视和卫星传输服务"),
    ("I64", "互联网和相关服务"),
    ("I65", "软件和信息技术服务业"),
    ("J66", "货币金融服务"),
    ("J67", "资本市场服务"),
    ("J68", "保险业"),
    ("J69", "其他金融业"),
    ("K70", "房地产业"),
    ("L71", "租赁业"),
    ("L72", "商务服务业"),
    ("M73", "研究和试验发展"),
    ("M74", "专业技术服务业"),
    ("M75", "科技推广和应用服务业"),
    ("N76", "水利管理业"),
    ("N77", "生态保护和环境治理业"),
    ("N78", "公共设施管理业"),
    ("O79", "居民服务业"),
    ("O80", "机动车、电子产品和日用产品修理业"),
    ("O81", "其他服务业"),
    ("P82", "教育"),
    ("Q83", "卫生"),
    ("Q84", "社会工作"),
    ("R85", "新闻和出版业"),
    ("R86", "广播、电视、电影和影视录音制作业"),
    ("R87", "文化艺术业"),
    ("R88", "体育"),
    ("R89", "娱乐业"),
    ("S90", "综合"),
]


def rows(table, item_class):
    return [(attr, value) for attr, value in vars(table).items() if isinstance(value, item_class)]


def test_tables_hold_every_row_in_order():
    sectors = rows(SectorCode, SectorCodeItem)
    assert [attr for attr, _ in sectors] == [name for name, _, _ in SECTORS]
    assert [(i.name, i.en, i.cn) for _, i in sectors] == SECTORS
    industries = rows(IndustryCode, IndustryCodeItem)
    assert [attr for attr, _ in industries] == [code for code, _ in INDUSTRIES]
    assert [(i.code, i.name) for _, i in industries] == INDUSTRIES
    # Only the items are members of the namespaces.
    assert not [k for k in vars(SectorCode) if not k.startswith("__") and k not in dict(sectors)]
    assert not [k for k in vars(IndustryCode) if not k.startswith("__") and k not in dict(industries)]


@pytest.mark.parametrize("item, text", [
    (SectorCode.Energy, "Energy: energy, 能源"),
    (SectorCode.HealthCare, "HealthCare: health care, 医疗保健"),
    (IndustryCode.A01, "A01:农业"),
    (IndustryCode.C37, "C37:铁路、船舶、航空航天和其它运输设备制造业"),
    (SectorCodeItem(name="N", en=1, cn=None), "N: 1, None"),
    (IndustryCodeItem(name="x", code=3), "3:x"),
])
def test_text_form(item, text):
    assert repr(item) == str(item) == text


def test_items_are_single_objects_compared_by_identity():
    assert SectorCode.Energy is SectorCode.Energy
    assert SectorCodeItem("能源", "energy", "Energy") != SectorCode.Energy
    assert IndustryCodeItem("A01", "农业") != IndustryCodeItem("A01", "农业")


@pytest.mark.parametrize("item, prop", [
    (SectorCode.Energy, "name"), (SectorCode.Energy, "cn"), (IndustryCode.A01, "code"), (IndustryCode.A01, "name"),
])
def test_properties_are_read_only(item, prop):
    before = getattr(item, prop)
    with pytest.raises(AttributeError):
        setattr(item, prop, "x")
    with pytest.raises(AttributeError):
        delattr(item, prop)
    assert getattr(item, prop) == before


@pytest.mark.parametrize("make", [
    lambda: SectorCodeItem("a", "b"),
    lambda: SectorCodeItem("a", "b", "c", "d"),
    lambda: SectorCodeItem("a", "b", code="c"),
    lambda: IndustryCodeItem("A01"),
    lambda: IndustryCodeItem("A01", "x", name="y"),
])
def test_constructor_argument_errors(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("table, name", [(SectorCode, "Telecom"), (IndustryCode, "A00"), (IndustryCode, "S91")])
def test_unknown_row(table, name):
    with pytest.raises(AttributeError):
        getattr(table, name)


@pytest.mark.parametrize("given, expected", [
    ("Energy", "Energy"), ("health care", "HealthCare"), ("CONSUMER STAPLES", "ConsumerStaples"),
    ("金融", "Financials"), ("Telecom", "Telecom"),
])
def test_to_sector_name(given, expected):
    assert to_sector_name(given) == expected


@pytest.mark.parametrize("given, expected", [
    ("A01", "A01"), ("c39", "C39"), ("农业", "A01"), ("Z99", "Z99"),
])
def test_to_industry_code(given, expected):
    assert to_industry_code(given) == expected
