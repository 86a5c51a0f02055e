// The usage page: this week's figure against the mix of dictation and translation, time, speed
// and uses, the totals, and the four-month heatmap with its month navigation.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { trackTabView } from '../../reporting/telemetry.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { PageHeader, SegmentedTabs } from '../../components/PageParts.tsx';
import type { NoticeApi } from '../frame/Notices.tsx';
import { fill, say } from '../../text/say.ts';
import { USAGE_ICONS } from '../../assets/images.ts';
import { ShareDialog } from './ShareDialog.tsx';
import type { ShareData } from './shareCards.ts';
import {
  buildHeatmap,
  formatCount,
  MAX_MONTH_OFFSET,
  monthCoverage,
  monthLabel,
  msUntilNextDay,
  speedImprovement,
  usageMix,
  usageSummary,
  usageTimeLabel,
  type LocalHistoryUsage,
  type SpeechStatistics,
  type UsageFilter,
} from './figures.ts';

// The weekly figure's size steps down with its length, as on the share card.
export function weeklyFigureSize(text: string): number {
  if (text.length <= 5) return 24;
  if (text.length <= 7) return 22;
  if (text.length <= 9) return 20;
  return 18;
}

// The widest the figure and its label may be inside the gauge's ring.
const GAUGE_FIGURE_WIDTH = 86;
const GAUGE_LABEL_WIDTH = 84;

// A text of the gauge at its size, made smaller when even that is wider than the ring allows
// (down to `least` px when given).
function GaugeText({ text, size, width, least = 0, className }: { text: string; size: number; width: number; least?: number; className: string }) {
  const element = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const box = element.current;
    if (box === null) return;
    box.style.fontSize = `${size}px`;
    const natural = box.scrollWidth;
    if (natural > width) box.style.fontSize = `${Math.max(least, Math.floor(((size * width) / natural) * 10) / 10)}px`;
  }, [text, size, width, least]);
  return (
    <span className={className} ref={element}>
      {text}
    </span>
  );
}

// A week's column: an 11 px day and the 2 px gap after it.
const HEATMAP_PITCH = 13;

// Sunday first, as the grid's weeks run; the same names in both languages.
const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

// One figure of the overview with its mark, the same image the share card draws.
function UsageRow({ icon, label, value, className }: { icon: keyof typeof USAGE_ICONS; label: string; value: string; className: string }) {
  const mark = USAGE_ICONS[icon];
  return (
    <div className="usageRow" data-icon={icon}>
      <dt>
        <span className="usageRowMark">
          <img className="usageRowIcon monoIcon" src={mark.url} width={mark.width} height={mark.height} alt="" />
        </span>
        {label}
      </dt>
      <dd className={className}>{value}</dd>
    </div>
  );
}

function useToday(): Date {
  const [today, setToday] = useState(() => new Date());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      timer = setTimeout(() => {
        setToday(new Date());
        arm();
      }, msUntilNextDay(new Date()));
    };
    arm();
    const recheck = () => setToday((held) => (held.toDateString() === new Date().toDateString() ? held : new Date()));
    window.addEventListener('focus', recheck);
    document.addEventListener('visibilitychange', recheck);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('focus', recheck);
      document.removeEventListener('visibilitychange', recheck);
    };
  }, []);
  return today;
}

export function UsagePage({
  api,
  language,
  expectedLogin,
  revision,
  weeklyFigure,
  statistics,
  identity,
  notice,
}: {
  api: VelmoraFacade;
  language: string;
  expectedLogin: unknown;
  revision: number;
  weeklyFigure: number;
  statistics: SpeechStatistics | null;
  identity: { avatarUrl: string | null; displayName: string };
  notice: NoticeApi;
}) {
  const [filter, setFilter] = useState<UsageFilter>('all');
  const [local, setLocal] = useState<{ filter: UsageFilter; value: LocalHistoryUsage } | null>(null);
  const [offset, setOffset] = useState(0);
  const [sharing, setSharing] = useState(false);
  const today = useToday();

  // Only the filter's own change: a history change or a new login object is no new view, and
  // must not take the share dialog away from under the user.
  useEffect(() => {
    void trackTabView('usage_filter', filter, { entry: 'usage' });
    setSharing(false);
  }, [filter]);

  useEffect(() => {
    let alive = true;
    api.getLocalHistoryUsage(filter, expectedLogin).then(
      (value) => alive && value !== null && typeof value === 'object' && setLocal({ filter, value: value as LocalHistoryUsage }),
      (error: unknown) => console.warn('[usage] local history usage failed', error),
    );
    return () => {
      alive = false;
    };
  }, [api, filter, expectedLogin, revision]);

  const localValue = local?.filter === filter ? local.value : null;
  const summary = useMemo(() => usageSummary(localValue, statistics, filter), [localValue, statistics, filter]);
  const mix = useMemo(() => usageMix(localValue, statistics), [localValue, statistics]);
  const heatmap = useMemo(() => buildHeatmap(summary.charactersByDay, today, offset), [summary, today, offset]);
  const activeDaysHeading = fill(say(language, '{{value0}}天打卡记录', '{{value0}} active days'), heatmap.activeDays);
  const weeklyText = formatCount(weeklyFigure);
  const shareData = useMemo<ShareData>(() => {
    const current = buildHeatmap(summary.charactersByDay, today, 0);
    return {
      activeDays: current.activeDays,
      averageSpeed: summary.wordsPerMinute,
      durationLabel: usageTimeLabel(summary.durationMs),
      heatmapLevels: current.weeks.map((week) => week.map((day) => day.level)),
      language,
      longestStreak: current.longestStreak,
      monthCoverage: monthCoverage(current.currentMonthActiveDays, today),
      recordCount: summary.recordCount,
      speedImprovement: speedImprovement(summary.wordsPerMinute),
      totalCharacters: summary.totalCharacters,
      weeklyCharacters: weeklyFigure,
      dictateCharacters: mix.dictate,
      translateCharacters: mix.translate,
      months: current.months.map((month) => monthLabel(month, language)),
    };
  }, [summary, today, language, weeklyFigure, mix]);
  const bothParts = mix.dictatePercent > 0 && mix.translatePercent > 0;
  const gap = bothParts ? 16 : 0;
  const dictateArc = (mix.dictatePercent * (270 - gap)) / 100;
  const dayFormat = new Intl.DateTimeFormat(language === 'en' ? 'en-US' : 'zh-CN', { month: language === 'en' ? 'short' : 'long', day: 'numeric' });

  const speedLabel = { all: say(language, '平均速度', 'Average speed'), dictate: say(language, '平均口述速度', 'Average dictation speed'), translate: say(language, '平均翻译速度', 'Average translation speed') }[filter];
  const totalLabel = { all: say(language, '累计录入字数', 'Characters entered'), dictate: say(language, '累计口述字数', 'Dictated characters'), translate: say(language, '累计翻译字数', 'Translated characters') }[filter];

  return (
    <section className="usagePage homePage" data-page="account">
      <PageHeader
        title={say(language, '使用情况', 'Usage')}
        toolbar={
          <SegmentedTabs
            label={say(language, '使用情况筛选', 'Usage filters')}
            options={[
              { value: 'all', label: say(language, '全部', 'All') },
              { value: 'dictate', label: say(language, '口述', 'Dictation') },
              { value: 'translate', label: say(language, '翻译', 'Translate') },
            ]}
            value={filter}
            onChange={setFilter}
          />
        }
        action={
          <button type="button" className="primary" onClick={() => setSharing(true)}>
            {say(language, '分享给好友', 'Share')}
          </button>
        }
      />
      {sharing ? <ShareDialog api={api} data={shareData} identity={identity} notice={notice} onClose={() => setSharing(false)} /> : null}
      <div className="usageOverview" data-dictate-percent={mix.dictatePercent} data-translate-percent={mix.translatePercent}>
        <div className="usageGaugeBox">
        <svg className="usageGauge" viewBox="0 0 121 121" width={121} height={121} aria-hidden="true">
          <g transform="rotate(135 60.5 60.5)" fill="none" strokeWidth={8} strokeLinecap="round">
            {mix.dictatePercent === 0 && mix.translatePercent === 0 ? (
              <circle className="usageArc track" cx={60.5} cy={60.5} r={53} pathLength={360} strokeDasharray="270 360" />
            ) : (
              <>
                {mix.dictatePercent > 0 ? <circle className="usageArc dictate" cx={60.5} cy={60.5} r={53} pathLength={360} strokeDasharray={`${dictateArc} 360`} /> : null}
                {/* Moved to its start by the offset: a pattern that opened with an empty dash drew
                    that dash's round caps as a dot at the start of the dictation arc. */}
                {mix.translatePercent > 0 ? (
                  <circle
                    className="usageArc translate"
                    cx={60.5}
                    cy={60.5}
                    r={53}
                    pathLength={360}
                    strokeDasharray={`${270 - dictateArc - gap} 360`}
                    strokeDashoffset={-(dictateArc + gap)}
                  />
                ) : null}
              </>
            )}
          </g>
        </svg>
        <div className="usageWeekly">
          <GaugeText className="usageWeeklyFigure" text={weeklyText} size={weeklyFigureSize(weeklyText)} width={GAUGE_FIGURE_WIDTH} />
          <GaugeText className="usageWeeklyLabel" text={say(language, '本周录入字符', 'Entered this week')} size={10} least={8} width={GAUGE_LABEL_WIDTH} />
        </div>
        </div>
        <div className="usageMix">
          <span>{fill(say(language, '口述 {{value0}}%', 'Dictation {{value0}}%'), mix.dictatePercent)}</span>
          <span>{fill(say(language, '翻译{{value0}}%', 'Translation {{value0}}%'), mix.translatePercent)}</span>
        </div>
        <dl className="usageRows">
          <UsageRow icon="duration" label={say(language, '使用时长', 'Usage time')} value={usageTimeLabel(summary.durationMs)} className="usageTime" />
          <UsageRow icon="speed" label={say(language, '速度提升', 'Speed increase')} value={`${formatCount(speedImprovement(summary.wordsPerMinute))}%`} className="usageSpeedUp" />
          <UsageRow icon="count" label={say(language, '使用次数', 'Uses')} value={formatCount(summary.recordCount)} className="usageCount" />
        </dl>
      </div>
      <dl className="usageCore">
        <dt>{speedLabel}</dt>
        <dd className="usageSpeed">
          {formatCount(summary.wordsPerMinute)} {say(language, '字/分钟', 'chars/min')}
        </dd>
        <dt>{totalLabel}</dt>
        <dd className="usageTotal">{formatCount(summary.totalCharacters)}</dd>
      </dl>
      <section className="usageHeatmap" aria-label={activeDaysHeading}>
        <h2>{activeDaysHeading}</h2>
        <p>
          {say(language, '最长连续', 'Longest streak')}{' '}
          <span className="usageStreak">{fill(say(language, '{{value0}}天', '{{value0}} days'), heatmap.longestStreak)}</span>
        </p>
        <div className="heatmapMonths">
          <button type="button" aria-label={say(language, '查看更早月份', 'View earlier months')} disabled={offset >= MAX_MONTH_OFFSET} onClick={() => setOffset((value) => Math.min(MAX_MONTH_OFFSET, value + 1))}>
            ‹
          </button>
          {heatmap.months.map((month, index) => {
            // A label's slot spans the weeks up to the next month's; the last one at least to the grid's end.
            const start = heatmap.monthWeeks[index] ?? 0;
            const weeks = (heatmap.monthWeeks[index + 1] ?? heatmap.weeks.length) - start;
            const span = `${weeks * HEATMAP_PITCH}px`;
            return (
              <span key={month.getTime()} className="heatmapMonthSlot" style={index < heatmap.months.length - 1 ? { width: span } : { minWidth: span }}>
                <span>{monthLabel(month, language)}</span>
              </span>
            );
          })}
          <button type="button" aria-label={say(language, '查看较新月份', 'View later months')} disabled={offset <= 0} onClick={() => setOffset((value) => Math.max(0, value - 1))}>
            ›
          </button>
        </div>
        <div className="heatmapBody">
          <div className="heatmapDayNames" aria-hidden="true">
            {DAY_NAMES.map((name) => (
              <span key={name}>{name}</span>
            ))}
          </div>
          <div className="heatmapGrid" data-first-day={heatmap.weeks[0]?.[0]?.key}>
            {heatmap.weeks.map((week, index) => (
              <div key={index} className="heatmapWeek">
                {week.map((day) => (
                  <span
                    key={day.key}
                    className={`heatmapDay level${day.level}`}
                    data-date={day.key}
                    data-level={day.level}
                    tabIndex={day.characters > 0 ? 0 : undefined}
                    title={
                      day.characters > 0 ? `${dayFormat.format(day.date)} · ${fill(say(language, '{{value0}} 个字符', '{{value0}} characters'), formatCount(day.characters))}` : undefined
                    }
                  />
                ))}
              </div>
            ))}
          </div>
        </div>
        <p className="heatmapLegend">
          {say(language, '较少', 'Less')} <span className="heatmapDay level1" /> <span className="heatmapDay level2" /> <span className="heatmapDay level3" /> {say(language, '较多', 'More')}
        </p>
      </section>
    </section>
  );
}
